/*
 * Exercises the DICOM tag list: how elements are placed, typed, padded, read back, copied,
 * searched, anonymised and streamed. A test typically fills a TBLDicomTags through AddTag, which
 * takes the type and bytes as given, or through the SetTag calls, which take the type from the
 * dictionary and pad the value. The result is then checked through the getters, or through helpers
 * that expose the raw bytes and the element order. The stream tests build input byte by byte, so
 * older layouts and damaged data can be fed to LoadFromStream without a matching writer.
 * Parameterised cases cover string padding and corrupt streams.
 */
#include "params/dicom_tags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/defs.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/support/exceptions.h"
#include "tests/support/format_settings.h"

namespace {

using bl::TBLDicomTag;
using bl::TBLDicomTagChildren;
using bl::TBLDicomTags;
using testsupport::MessageOf;
using Numbers = std::vector<std::pair<uint16_t, uint16_t>>;

// Copies exactly DataLen bytes, so padding shows up in comparisons while the extra zero byte kept
// behind the value does not. A missing element and an element without value both give an empty
// vector; tests that care about the difference check Count or GetTag as well.
std::vector<uint8_t> ValueOf(const TBLDicomTags& tags, int32_t index) {
  const TBLDicomTag* t = tags.GetTag(index);
  if (t == nullptr || t->DataLen == 0) return {};
  return std::vector<uint8_t>(t->Data.begin(), t->Data.begin() + t->DataLen);
}
// An absent element has index -1, for which GetTag returns null, so this too ends in an empty
// vector.
std::vector<uint8_t> ValueOf(const TBLDicomTags& tags, uint16_t g, uint16_t e) {
  return ValueOf(tags, tags.IndexOf(g, e));
}

// Lists the elements as they stand, twins included, so one comparison checks placement, count and
// removal together.
Numbers Order(const TBLDicomTags& tags) {
  Numbers out;
  for (int32_t i = 0; i < tags.Count(); ++i) out.emplace_back(tags.GetTag(i)->Group, tags.GetTag(i)->Element);
  return out;
}

// Takes the length from the view, so zero bytes inside a std::string survive; the UI padding cases
// depend on that.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One item list holding one element, for nesting.
std::unique_ptr<TBLDicomTagChildren> OneItem(uint16_t g, uint16_t e, std::string_view text,
                                             std::unique_ptr<TBLDicomTagChildren> grandChildren = nullptr) {
  auto item = std::make_unique<TBLDicomTags>();
  item->SetSorted(false);
  // The length is passed explicitly because a string_view need not end in a zero byte. AddTag does
  // not pad, so "deep" or "X" is held with just its own bytes. The grandchildren, null by default,
  // are moved into the element.
  item->AddTag(g, e, bl::dvLO, text.data(), static_cast<int32_t>(text.size()), std::move(grandChildren));
  auto children = std::make_unique<TBLDicomTagChildren>();
  children->push_back(std::move(item));
  return children;
}

// ---- Value representation texts -----------------------------------------

TEST(DicomTagType, TextsRoundTripExceptTheTwoSpecialOnes) {
  // Relies on the types from dvAE to dvUT being consecutive. dvUSorSS and dvUnknown have to stay
  // outside that range, since the first does not survive the round trip.
  for (int i = bl::dvAE; i <= bl::dvUT; ++i) {
    auto t = static_cast<bl::TBLDicomTagType>(i);
    EXPECT_EQ(bl::StrToDicomTagType(bl::DicomTagTypeToStr(t)), t) << i;
  }
  // dvSS and dvUSorSS share the text "SS", so reading it back can give only one of them, and dvSS
  // is the one chosen.
  EXPECT_EQ(bl::DicomTagTypeToStr(bl::dvUSorSS), "SS");
  EXPECT_EQ(bl::StrToDicomTagType("SS"), bl::dvSS);
  EXPECT_EQ(bl::DicomTagTypeToStr(bl::dvUnknown), "??");
  EXPECT_EQ(bl::StrToDicomTagType("??"), bl::dvUnknown);
  // Matching is case-sensitive: lower case counts as an unknown type and is not an error.
  EXPECT_EQ(bl::StrToDicomTagType("ss"), bl::dvUnknown);
  // The type travels as a single byte in the stream form, so these numbers are part of the stored
  // layout. Inserting a new type in the middle would shift them and change what existing streams
  // mean.
  EXPECT_EQ(static_cast<int>(bl::dvUSorSS), 28);
}

// ---- Insertion ----------------------------------------------------------

TEST(DicomTagsInsert, SortedByGroupThenElementAsUnsignedNumbers) {
  // Groups and elements from 0x8000 up are included on purpose. Compared as signed 16-bit numbers,
  // 0xFFFE would be -2 and 0x9459 would be negative too, and both would sort ahead of the small
  // ones.
  TBLDicomTags tags;
  tags.SetTagString(0x0010, 0x0020, "ID", false);
  tags.SetTagString(0x0008, 0x0016, "1.2", false);
  tags.AddTag(0xFFFE, 0xE000, bl::dvUnknown, nullptr, 0);
  tags.AddTag(0x0008, 0x9459, bl::dvFL, nullptr, 0);
  // AddTag returns the index at which the element ended up. Group 0002 is the lowest here, so
  // although added last it lands at 0.
  EXPECT_EQ(tags.AddTag(0x0002, 0x0010, bl::dvUI, nullptr, 0), 0);
  EXPECT_EQ(Order(tags), (Numbers{{0x0002, 0x0010}, {0x0008, 0x0016}, {0x0008, 0x9459}, {0x0010, 0x0020},
                                  {0xFFFE, 0xE000}}));
}

TEST(DicomTagsInsert, WithoutReplaceADuplicateGoesAfterItsTwins) {
  TBLDicomTags tags;
  tags.SetTagString(0x0010, 0x0020, "ID", false);
  tags.SetTagString(0x0008, 0x0016, "1.2", false);
  // The list holds 0008,0016 at 0 and 0010,0020 at 1. The new twin goes behind the existing one,
  // at 1, and the next one at 2, which keeps twins in the order of insertion.
  EXPECT_EQ(tags.AddTag(0x0008, 0x0016, bl::dvUI, "3.4", 3), 1);
  EXPECT_EQ(tags.AddTag(0x0008, 0x0016, bl::dvUI, "5.6", 3), 2);
  ASSERT_EQ(tags.Count(), 4);
  EXPECT_EQ(tags.GetTagString(0), "1.2");
  EXPECT_EQ(tags.GetTagString(1), "3.4");
  EXPECT_EQ(tags.GetTagString(2), "5.6");
  // With twins present, lookup by number finds the first, so "1.2" is the value such a caller
  // sees.
  EXPECT_EQ(tags.IndexOf(0x0008, 0x0016), 0);
  EXPECT_EQ(tags.GetTag(3)->Group, 0x0010);
}

TEST(DicomTagsInsert, ReplaceTakesTheFirstTwinsPlaceAndRemovesTheOthers) {
  TBLDicomTags tags;
  tags.SetTagString(0x0010, 0x0020, "ID", false);
  tags.SetTagString(0x0008, 0x0016, "1.2", false);
  tags.SetTagString(0x0008, 0x0016, "3.4", false);
  // Before this call the list is 1.2, 3.4, ID. Replacing leaves one 0008,0016 at index 0, so the
  // count drops from three to two.
  tags.SetTagString(0x0008, 0x0016, "9.9", true);
  EXPECT_EQ(Order(tags), (Numbers{{0x0008, 0x0016}, {0x0010, 0x0020}}));
  EXPECT_EQ(tags.GetTagString(0), "9.9");
}

TEST(DicomTagsInsert, UnsortedListAppendsAndReportsThePlaceAfterReplacing) {
  TBLDicomTags tags;
  // Set before the first insertion, so the elements stay in the order they were added.
  tags.SetSorted(false);
  tags.SetTagString(0x0010, 0x0020, "A", false);
  tags.SetTagString(0x0008, 0x0016, "B", false);
  tags.SetTagString(0x0010, 0x0020, "C", false);
  EXPECT_EQ(Order(tags), (Numbers{{0x0010, 0x0020}, {0x0008, 0x0016}, {0x0010, 0x0020}}));
  // Appended at 3, then the twins at 0 and 2 go: the element ends at 1.
  tags.SetTagString(0x0010, 0x0020, "D", true);
  EXPECT_EQ(Order(tags), (Numbers{{0x0008, 0x0016}, {0x0010, 0x0020}}));
  // The blank is the padding of an odd-length LO value. The getter returns it, as it trims nothing
  // here.
  EXPECT_EQ(tags.GetTagString(1), "D ");
}

TEST(DicomTagsInsert, AddTagWithoutDataOrWithANegativeLengthHasNoValue) {
  TBLDicomTags tags;
  // A null pointer wins over the stated length of 10: nothing is read and the element is stored
  // without a value.
  tags.AddTag(0x0009, 0x0001, bl::dvOB, nullptr, 10);
  // A negative length counts as no value even though data is given.
  tags.AddTag(0x0009, 0x0002, bl::dvOB, "ab", -1);
  EXPECT_EQ(tags.GetTag(0)->DataLen, 0);
  EXPECT_EQ(tags.GetTag(0)->DataPtr(), nullptr);
  EXPECT_EQ(tags.GetTag(1)->DataLen, 0);
  // A value is followed by one zero byte that DataLen does not count.
  tags.AddTag(0x0009, 0x0003, bl::dvLO, "xyz", 3);
  const TBLDicomTag* t = tags.GetTag(2);
  ASSERT_EQ(t->DataLen, 3);
  // Three value bytes plus the closing zero. AddTag leaves the odd length at 3, whereas
  // SetTagString would have padded it to 4.
  EXPECT_EQ(t->Data.size(), 4u);
  EXPECT_EQ(t->DataPtr()[3], 0);
}

// ---- Typed setters ------------------------------------------------------

struct StringCase {
  uint16_t g, e;
  std::string value;
  // The type the dictionary is expected to give for the element, or CS when it has no entry.
  bl::TBLDicomTagType type;
  // The exact value bytes including padding, but without the uncounted zero that follows them.
  std::string stored;
};

// Needs no state of its own; it only ties the cases to the test body.
class DicomSetTagString : public testing::TestWithParam<StringCase> {};

TEST_P(DicomSetTagString, PadsToAnEvenNonZeroLengthByRepresentation) {
  const StringCase& c = GetParam();
  TBLDicomTags tags;
  // Only group and element are handed over, so the type checked below has to come from the
  // dictionary. An empty value still becomes two bytes: zeros for UI, blanks for CS.
  tags.SetTagString(c.g, c.e, c.value, false);
  ASSERT_EQ(tags.Count(), 1);
  EXPECT_EQ(tags.GetTag(0)->DataType, c.type);
  EXPECT_EQ(ValueOf(tags, 0), Bytes(c.stored));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DicomSetTagString,
    testing::Values(StringCase{0x0010, 0x0010, "ABC", bl::dvPN, std::string("ABC ")},
                    StringCase{0x0008, 0x0016, "1.2.3", bl::dvUI, std::string("1.2.3\0", 6)},
                    StringCase{0x0008, 0x0016, "", bl::dvUI, std::string("\0\0", 2)},
                    StringCase{0x0008, 0x0060, "", bl::dvCS, "  "},
                    StringCase{0x0010, 0x0020, "ABCD", bl::dvLO, "ABCD"},
                    // Unknown to the dictionary: CS, padded with a blank.
                    StringCase{0x0009, 0x1001, "odd", bl::dvCS, "odd "},
                    // Stored as UTF-8 as given: two bytes for the e-acute.
                    StringCase{0x0010, 0x0010, "R\xC3\xA9", bl::dvPN, "R\xC3\xA9 "}));

TEST(DicomSetTagNumeric, StoresTheDictionarysNumberType) {
  TBLDicomTags tags;
  tags.SetTagNumeric(0x0028, 0x0106, -5, false);  // US or SS
  tags.SetTagNumeric(0x0028, 0x0107, 5, false);
  tags.SetTagNumeric(0x0009, 0x0001, 2.5, false);  // unknown: FD
  tags.SetTagNumeric(0x0008, 0x9459, 2.5, false);  // FL
  tags.SetTagNumeric(0x0018, 0x6020, -2.9, false);  // SL
  // The largest unsigned 32-bit number, 2^32 - 1. A conversion through a signed 32-bit integer
  // could not hold it.
  tags.SetTagNumeric(0x0018, 0x6016, 4294967295.0, false);  // UL
  tags.SetTagNumeric(0x0028, 0x0010, 512.7, false);  // US

  const TBLDicomTag* ss = tags.GetTag(0x0028, 0x0106);
  EXPECT_EQ(ss->DataType, bl::dvSS);
  EXPECT_EQ(ss->DataLen, 2);
  EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0106, 0), -5);
  const TBLDicomTag* us = tags.GetTag(0x0028, 0x0107);
  EXPECT_EQ(us->DataType, bl::dvUS);
  // Checks the raw bytes, low byte first, and not just the number read back.
  EXPECT_EQ(ValueOf(tags, 0x0028, 0x0107), (std::vector<uint8_t>{5, 0}));

  EXPECT_EQ(tags.GetTag(0x0009, 0x0001)->DataType, bl::dvFD);
  EXPECT_EQ(tags.GetTag(0x0009, 0x0001)->DataLen, 8);
  // 2.5 is exact in both float and double, so plain equality is enough for the FD element and for
  // the FL one below.
  EXPECT_EQ(tags.GetTagNumeric(0x0009, 0x0001, 0), 2.5);
  EXPECT_EQ(tags.GetTag(0x0008, 0x9459)->DataLen, 4);
  EXPECT_EQ(tags.GetTagNumeric(0x0008, 0x9459, 0), 2.5);
  EXPECT_EQ(tags.GetTagNumeric(0x0018, 0x6020, 0), -2);  // truncated toward zero
  EXPECT_EQ(tags.GetTagString(0x0018, 0x6016), "4294967295");
  EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0010, 0), 512);
}

// The calls ask for replacement, yet the list must come out unchanged. That requires the type
// check to come before anything is added or removed.
TEST(DicomSetters, RefuseRepresentationsTheValueCannotTakeAndLeaveTheListAlone) {
  TBLDicomTags tags;
  tags.SetTagString(0x0010, 0x0010, "X", false);
  EXPECT_EQ(MessageOf([&] { tags.SetTagNumeric(0x0008, 0x0060, 1, true); }), "Tag 0008,0060 cannot be a number");
  EXPECT_EQ(MessageOf([&] { tags.SetTagNumeric(0x7FE0, 0x0010, 1, true); }), "Tag 7FE0,0010 cannot be a number");
  EXPECT_EQ(MessageOf([&] { tags.SetTagString(0x0028, 0x0010, "5", true); }), "Tag 0028,0010 cannot be a string");
  // The empty text is refused as well, so the check goes by the element's type and not by whether
  // the value could be converted.
  EXPECT_EQ(MessageOf([&] { tags.SetTagString(0x5200, 0x9229, "", true); }), "Tag 5200,9229 cannot be a string");
  // This element is present and replacement is requested, so it would be lost here if twins were
  // removed before the type was checked.
  EXPECT_EQ(MessageOf([&] { tags.SetTagByteBuffer(0x0010, 0x0010, "ab", 2, true); }),
            "Tag 0010,0010 cannot be a byte string");
  EXPECT_THROW(tags.SetTagNumeric(0x0008, 0x0060, 1, true), bl::EBLException);
  // One element, the one set at the start: no refused call left a new or half-made entry behind.
  EXPECT_EQ(Order(tags), (Numbers{{0x0010, 0x0010}}));
}

// Three bytes become four, the last one zero, and the padding counts in DataLen, since ValueOf
// returns it. An even length stays as it is.
TEST(DicomSetTagByteBuffer, OddLengthsGetAZeroByte) {
  TBLDicomTags tags;
  tags.SetTagByteBuffer(0x0002, 0x0001, "\x01\x02\x03", 3, false);
  tags.SetTagByteBuffer(0x0009, 0x0010, "\x05\x06", 2, false);  // unknown: OB
  EXPECT_EQ(ValueOf(tags, 0x0002, 0x0001), (std::vector<uint8_t>{1, 2, 3, 0}));
  EXPECT_EQ(tags.GetTag(0x0009, 0x0010)->DataType, bl::dvOB);
  EXPECT_EQ(ValueOf(tags, 0x0009, 0x0010), (std::vector<uint8_t>{5, 6}));
}

// ---- Getters ------------------------------------------------------------

TEST(DicomGetters, NumberTypesShorterThanTheirSizeReadAsNothing) {
  TBLDicomTags tags;
  // Each value is shorter than its type needs: 1 byte of 2 for US and SS, 4 of 8 for FD, and 3, 2
  // and 2 bytes of 4 for UL, FL and AT. Reading them at full width would run past the value.
  tags.AddTag(0x0009, 0x0001, bl::dvUS, "\x07", 1);
  tags.AddTag(0x0009, 0x0002, bl::dvFD, "\0\0\0\0", 4);
  tags.AddTag(0x0009, 0x0003, bl::dvUL, "\x01\x02\x03", 3);
  tags.AddTag(0x0009, 0x0004, bl::dvFL, "\0\0", 2);
  tags.AddTag(0x0009, 0x0005, bl::dvSS, "\x01", 1);
  tags.AddTag(0x0009, 0x0006, bl::dvAT, "\x01\x02", 2);
  for (int32_t i = 0; i < tags.Count(); ++i) {
    EXPECT_EQ(tags.GetTagString(i), "") << i;
    // The default is -7 so that a result of 0, or the 7 stored in the first element, cannot pass
    // for it.
    EXPECT_EQ(tags.GetTagNumeric(i, -7), -7) << i;
  }
}

TEST(DicomGetters, UsOrSsIsReadAsOneWord) {
  TBLDicomTags tags;
  // FE FF followed by the zero byte: reading four bytes would go past it.
  tags.AddTag(0x0028, 0x0106, bl::dvUSorSS, "\xFE\xFF", 2);
  // Two values: the first is read, not the four bytes as one number.
  tags.AddTag(0x0028, 0x0107, bl::dvUSorSS, "\x10\x00\x01\x00", 4);
  // One byte is less than a word, so the text below is empty.
  tags.AddTag(0x0028, 0x0108, bl::dvUSorSS, "\x10", 1);
  // FE FF is the word 0xFFFE, low byte first, and read as signed it is -2.
  EXPECT_EQ(tags.GetTagString(0x0028, 0x0106), "-2");
  // The first word, 10 00, is 16. The four bytes taken as one number would give 0x00010010, which
  // is 65552.
  EXPECT_EQ(tags.GetTagString(0x0028, 0x0107), "16");
  EXPECT_EQ(tags.GetTagString(0x0028, 0x0108), "");
  // Not one of the numeric getter's types.
  EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0106, 3), 3);
}

TEST(DicomGetters, NumbersAsTextAndTheirFirstValue) {
  // Number texts follow the global format settings, so the separators are fixed here. With a
  // decimal comma 1.5 reads as 1,500000, with six decimals.
  testsupport::GlobalSettings locale(testsupport::Settings(",", "."));
  TBLDicomTags tags;
  // Two values in one element: the getters return the first, 1.5, and 99 must not appear.
  const double d[2] = {1.5, 99};
  tags.AddTag(0x0009, 0x0001, bl::dvFD, d, sizeof d);
  const float f = -0.25F;
  tags.AddTag(0x0009, 0x0002, bl::dvFL, &f, 4);
  const int16_t s = -300;
  tags.AddTag(0x0009, 0x0003, bl::dvSS, &s, 2);
  // The largest US value; read as signed it would come out as -1.
  const uint16_t u = 65535;
  tags.AddTag(0x0009, 0x0004, bl::dvUS, &u, 2);
  // An AT value is shown as one 32-bit number in decimal: 0x00100020 is 16 * 65536 + 32 = 1048608.
  const int32_t at = 0x00100020;
  tags.AddTag(0x0009, 0x0005, bl::dvAT, &at, 4);
  tags.AddTag(0x0009, 0x0006, bl::dvIS, "42", 2);
  EXPECT_EQ(tags.GetTagString(0), "1,500000");
  EXPECT_EQ(tags.GetTagString(1), "-0,250000");
  EXPECT_EQ(tags.GetTagString(2), "-300");
  EXPECT_EQ(tags.GetTagString(3), "65535");
  EXPECT_EQ(tags.GetTagString(4), "1048608");
  EXPECT_EQ(tags.GetTagNumeric(0, 0), 1.5);
  EXPECT_EQ(tags.GetTagNumeric(3, 0), 65535);
  // A number in text form is not a number to GetTagNumeric.
  EXPECT_EQ(tags.GetTagNumeric(5, -1), -1);
  EXPECT_EQ(tags.GetTagString(5), "42");
}

TEST(DicomGetters, OutsideTheListOrWithoutValue) {
  TBLDicomTags tags;
  // The single element has index 0, so -1 and 1 are the nearest indexes on either side of the
  // list.
  tags.AddTag(0x0009, 0x0001, bl::dvFD, nullptr, 0);
  EXPECT_EQ(tags.GetTag(-1), nullptr);
  EXPECT_EQ(tags.GetTag(1), nullptr);
  EXPECT_EQ(tags.GetTag(0x0010, 0x0010), nullptr);
  EXPECT_EQ(tags.GetTagString(5), "");
  EXPECT_EQ(tags.GetTagString(0), "");
  // An element without value gives the caller's default, exactly as a missing element does on the
  // next line.
  EXPECT_EQ(tags.GetTagNumeric(0, 4), 4);
  EXPECT_EQ(tags.GetTagNumeric(0x0010, 0x0010, 4), 4);
  EXPECT_EQ(tags.GetTagChildren(0), nullptr);
}

TEST(DicomGetters, TextIsDecodedByTheCharacterSet) {
  TBLDicomTags tags;
  // The length of 6 takes in the literal's closing zero after the five bytes of text. The results
  // below do not show it, because reading stops at the first zero byte.
  tags.AddTag(0x0010, 0x0010, bl::dvPN, "Ren\xC3\xA9", 6);
  tags.AddTag(0x0010, 0x0020, bl::dvLO, "caf\xE9", 4);
  // Without a character set: Windows-1252.
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0010), "Ren\xC3\x83\xC2\xA9");
  // The single byte E9 is e-acute in Windows-1252 and comes out as the two UTF-8 bytes C3 A9. The
  // name above was already UTF-8, so its two bytes were decoded as two separate characters.
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0020), "caf\xC3\xA9");
  // Adding the character set after the texts still changes how they read: the elements keep their
  // raw bytes and are decoded on each read.
  tags.AddTag(0x0008, 0x0005, bl::dvCS, "ISO_IR 192", 10);
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0010), "Ren\xC3\xA9");
  // Bytes that are no UTF-8 still give valid text.
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0020), "caf\xC3\xA9");
  // Text ends at the first zero byte (UI padding).
  tags.SetTagString(0x0008, 0x0016, "1.2.3", false);
  EXPECT_EQ(tags.GetTagString(0x0008, 0x0016), "1.2.3");
}

// ---- Character set ------------------------------------------------------

TEST(DicomCharacterSet, SetterTextUntilTheElementChangesThenTheTrimmedElement) {
  TBLDicomTags tags;
  EXPECT_EQ(tags.CharacterSet(), "");
  tags.SetCharacterSet("ISO_IR 100");
  EXPECT_EQ(tags.CharacterSet(), "ISO_IR 100");
  // The setter also writes the element itself, so the character set is stored along with the other
  // tags. Ten characters need no padding.
  EXPECT_EQ(ValueOf(tags, 0x0008, 0x0005), Bytes("ISO_IR 100"));
  tags.SetCharacterSet("ISO_IR 6");  // padded to 8 bytes in the element
  EXPECT_EQ(tags.CharacterSet(), "ISO_IR 6");
  // Setting it a second time replaced the element and did not add a twin.
  EXPECT_EQ(tags.Count(), 1);
  // Inserting the element invalidates the setter's text.
  tags.AddTag(0x0008, 0x0005, bl::dvCS, " ISO_IR 192 ", 12);
  EXPECT_EQ(tags.CharacterSet(), "ISO_IR 6");  // the first element still says so
  // Removes the first twin, "ISO_IR 6". The one with blanks at both ends moves up and is reported
  // without them.
  tags.DeleteTag(0x0008, 0x0005, false);
  EXPECT_EQ(tags.CharacterSet(), "ISO_IR 192");
  // Clearing must drop the remembered text along with the elements, otherwise the old character
  // set would still be applied to whatever is loaded next.
  tags.Clear();
  EXPECT_EQ(tags.CharacterSet(), "");
}

// ---- Deleting and copying -----------------------------------------------

TEST(DicomDelete, FirstAllOrAGroup) {
  TBLDicomTags tags;
  // Nothing is replaced by AddTag here, so this makes three twins in the order a, b, c.
  for (const char* v : {"a", "b", "c"}) tags.AddTag(0x0010, 0x0020, bl::dvLO, v, 1);
  tags.AddTag(0x0010, 0x0010, bl::dvPN, "n", 1);
  tags.AddTag(0x0028, 0x0010, bl::dvUS, "\x01\x00", 2);
  // False removes the first twin only, so "b" becomes the one found; true, further down, removes
  // those that are left.
  tags.DeleteTag(0x0010, 0x0020, false);
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0020), "b");
  tags.DeleteTag(0x0010, 0x0020, true);
  EXPECT_EQ(tags.IndexOf(0x0010, 0x0020), -1);
  // Indexes outside the list are ignored. Of the five elements, the three twins are gone, so the
  // count stays at 2.
  tags.DeleteTag(7);
  tags.DeleteTag(-1);
  EXPECT_EQ(tags.Count(), 2);
  tags.DeleteGroup(0x0010);
  EXPECT_EQ(Order(tags), (Numbers{{0x0028, 0x0010}}));
}

TEST(DicomCopyTag, DeepCopyReplacingOrDeletingWhenTheSourceIsEmpty) {
  TBLDicomTags source;
  // The sequence has no data bytes, only children. The copy at the end depends on that not
  // counting as empty.
  source.AddTag(0x0008, 0x1140, bl::dvSQ, nullptr, 0, OneItem(0x0008, 0x1150, "X"));
  source.AddTag(0x0010, 0x0010, bl::dvPN, nullptr, 0);
  source.AddTag(0x0010, 0x0020, bl::dvLO, "ID", 2);

  TBLDicomTags dest;
  dest.AddTag(0x0010, 0x0010, bl::dvPN, "old", 3);
  dest.AddTag(0x0010, 0x0010, bl::dvPN, "old2", 4);
  dest.AddTag(0x0010, 0x0020, bl::dvLO, "a", 1);
  dest.AddTag(0x0010, 0x0020, bl::dvLO, "b", 1);

  // Copying replaces: both "a" and "b" give way to the one "ID", and the count goes from 4 to 3.
  dest.CopyTag(source, 0x0010, 0x0020);
  EXPECT_EQ(dest.GetTagString(0x0010, 0x0020), "ID");
  EXPECT_EQ(dest.Count(), 3);
  dest.CopyTag(source, 0x0010, 0x0010);  // no value: deletes the first twin only
  EXPECT_EQ(dest.GetTagString(0x0010, 0x0010), "old2");
  // Neither a missing element nor an index past the end of the source disturbs the destination,
  // which keeps "old2" and "ID".
  dest.CopyTag(source, 0x0028, 0x0010);  // missing in the source
  dest.CopyTag(source, 99);
  EXPECT_EQ(dest.Count(), 2);

  // Index 0 is the sequence, because the source is sorted. Its DataLen is 0, but it has children,
  // so it is copied and not treated as a request to delete.
  dest.CopyTag(source, 0);
  ASSERT_NE(dest.GetTagChildren(0x0008, 0x1140), nullptr);
  // Changing the source's child leaves the copy alone.
  (*source.GetTagChildren(0))[0]->SetTagString(0x0008, 0x1150, "Y", true);
  EXPECT_EQ((*dest.GetTagChildren(0x0008, 0x1140))[0]->GetTagString(0x0008, 0x1150), "X");
}

TEST(DicomAssign, DeepCopyThatLeavesTheSourceAlone) {
  TBLDicomTags source;
  source.SetTagString(0x0010, 0x0010, "Doe", false);
  source.AddTag(0x0008, 0x1140, bl::dvSQ, nullptr, 0, OneItem(0x0008, 0x1150, "X"));
  TBLDicomTags copy;
  // An element the source lacks; it must be gone after Assign, which replaces the content and does
  // not merge.
  copy.SetTagString(0x0010, 0x0020, "junk", false);
  copy.Assign(&source);
  EXPECT_EQ(Order(copy), Order(source));
  copy.SetTagString(0x0010, 0x0010, "Roe", true);
  (*copy.GetTagChildren(0x0008, 0x1140))[0]->DeleteTag(0);
  // The source keeps its value, with the blank that padded "Doe" to four bytes.
  EXPECT_EQ(source.GetTagString(0x0010, 0x0010), "Doe ");
  EXPECT_EQ((*source.GetTagChildren(0x0008, 0x1140))[0]->Count(), 1);
  // Separate buffers, not one shared by both lists, so either list can be changed or destroyed
  // without the other.
  EXPECT_NE(copy.GetTag(0x0010, 0x0010)->DataPtr(), source.GetTag(0x0010, 0x0010)->DataPtr());
  // Assigning null empties the list.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);
}

// ---- Nested search ------------------------------------------------------

TEST(DicomFindNestedTag, DepthFirstBeforeTheFollowingElements) {
  TBLDicomTags tags;
  tags.AddTag(0x0008, 0x1140, bl::dvSQ, nullptr, 0,
              OneItem(0x0008, 0x1150, "outer", OneItem(0x0008, 0x1155, "deep")));
  tags.AddTag(0x0008, 0x1155, bl::dvUI, "top", 3);

  // Starts at a value that is no valid index here, so the 0 expected below must have been written
  // by the search.
  int32_t index = 7;
  // 0008,1155 occurs twice: two levels down inside the sequence at index 0, and at the top level
  // at index 1. The children of an element are searched before the next element, so the deep one
  // wins.
  TBLDicomTags* found = tags.FindNestedTag(0x0008, 0x1155, index);
  ASSERT_NE(found, nullptr);
  // The returned list is the one that directly holds the element, and index counts within that
  // list. The two belong together: index 0 in the outer list would be the sequence.
  EXPECT_NE(found, &tags);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(found->GetTagString(index), "deep");

  // An element of the outer list is matched itself before its children are entered.
  found = tags.FindNestedTag(0x0008, 0x1140, index);
  EXPECT_EQ(found, &tags);
  EXPECT_EQ(index, 0);

  // From a list of item lists.
  found = tags.FindNestedTag(0x0008, 0x1150, index, tags.GetTagChildren(0));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetTagString(index), "outer");

  // On failure the result is null and index is set to -1, so an old index cannot be mistaken for a
  // hit.
  EXPECT_EQ(tags.FindNestedTag(0x0010, 0x0010, index), nullptr);
  EXPECT_EQ(index, -1);
}

// ---- Anonymising --------------------------------------------------------

TEST(DicomAnonymize, TextsNumbersOthersAndUnknownElements) {
  TBLDicomTags tags;
  tags.SetTagString(0x0010, 0x0010, "Doe^John", false);
  tags.SetTagNumeric(0x0028, 0x0010, 512, false);
  tags.AddTag(0x7FE0, 0x0010, bl::dvOW, "\x01\x02", 2);
  tags.AddTag(0x7FE0, 0x0010, bl::dvOW, "\x03\x04", 2);
  // Absent from the dictionary. Its own type, LO, would accept a text, yet it is left alone below,
  // so the dictionary entry decides and not the stored type.
  tags.AddTag(0x0009, 0x0001, bl::dvLO, "private", 7);

  // The replacement text is used only where the element can hold text. A number becomes 0, and an
  // element that is neither is deleted.
  tags.AnonymizeTag(0x0010, 0x0010, "ANON");
  tags.AnonymizeTag(0x0028, 0x0010, "ANON");
  // Deletes one instance per call. With twins present, as here, the second keeps its bytes.
  tags.AnonymizeTag(0x7FE0, 0x0010, "ANON");
  tags.AnonymizeTag(0x0009, 0x0001, "ANON");
  tags.AnonymizeTag(0x0028, 0x0106, "ANON");  // absent US-or-SS: added as US 0

  EXPECT_EQ(tags.GetTagString(0x0010, 0x0010), "ANON");
  EXPECT_EQ(tags.GetTagNumeric(0x0028, 0x0010, -1), 0);
  EXPECT_EQ(tags.GetTag(0x0028, 0x0106)->DataType, bl::dvUS);
  EXPECT_EQ(ValueOf(tags, 0x7FE0, 0x0010), (std::vector<uint8_t>{3, 4}));  // first instance gone
  EXPECT_EQ(tags.GetTagString(0x0009, 0x0001), "private");
}

// ---- Stream form --------------------------------------------------------

// A little-endian writer for hand-made streams.
struct Writer {
  // The bytes written so far, in stream order.
  std::vector<uint8_t> out;
  void U8(uint8_t v) { out.push_back(v); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void I32(int32_t v) { Raw(&v, 4); }
  // Appends the bytes as they lie in memory, so U16 and I32 give little-endian output only on a
  // little-endian host.
  void Raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  // Writes the fixed 20-byte head of an element: 2 + 2 for the numbers, 1 for the type, 7
  // reserved, 4 for the length and 4 more of filler. The caller adds the value bytes and, from
  // version 2 on, the child count, and so can leave either out or make it disagree with the
  // length.
  void Record(uint16_t g, uint16_t e, uint8_t type, int32_t len) {
    U16(g);
    U16(e);
    U8(type);
    for (int i = 0; i < 7; ++i) U8(0xAA);  // reserved bytes carry anything
    I32(len);
    // Filler again, not zero, so a reader that gave these four bytes a meaning would stumble over
    // them.
    I32(0x55555555);
  }
};

// Writing leaves the position at the end, so the stream is rewound before loading. Errors from the
// loader pass through to the caller.
void LoadBytes(TBLDicomTags& tags, const std::vector<uint8_t>& bytes) {
  vcl::TMemoryStream ms;
  if (!bytes.empty()) ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  ms.SetPosition(0);
  tags.LoadFromStream(ms);
}

TEST(DicomStream, RoundTripKeepsOrderValuesAndNesting) {
  TBLDicomTags tags;
  tags.SetTagString(0x0010, 0x0010, "Doe", false);
  tags.SetTagNumeric(0x0028, 0x0010, 256, false);
  tags.AddTag(0x0008, 0x1140, bl::dvSQ, nullptr, 0,
              OneItem(0x0008, 0x1150, "outer", OneItem(0x0008, 0x1155, "deep")));
  tags.GetTagChildren(0x0008, 0x1140)->push_back(std::make_unique<TBLDicomTags>());  // an empty item

  vcl::TMemoryStream ms;
  tags.SaveToStream(ms);
  const auto* raw = static_cast<const uint8_t*>(ms.Memory());
  EXPECT_EQ(raw[0], 3);  // version
  int32_t count;
  // The count starts at offset 1, right after the version byte, and is not aligned for an int32_t,
  // so it is copied out.
  std::memcpy(&count, raw + 1, 4);
  // Counts the elements of this list only; the nested ones are counted in their own lists.
  EXPECT_EQ(count, 3);

  ms.SetPosition(0);
  TBLDicomTags back;
  back.LoadFromStream(ms);
  // The reader must stop exactly where the writer did. Nested lists follow one another in the
  // stream, so one byte too many or too few would shift everything after it.
  EXPECT_EQ(ms.Position(), ms.Size());
  EXPECT_EQ(Order(back), Order(tags));
  for (int32_t i = 0; i < tags.Count(); ++i) {
    EXPECT_EQ(back.GetTag(i)->DataType, tags.GetTag(i)->DataType);
    EXPECT_EQ(ValueOf(back, i), ValueOf(tags, i));
  }
  TBLDicomTagChildren* items = back.GetTagChildren(0x0008, 0x1140);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 2u);
  // The empty item must come back as an item, since its position within the sequence carries
  // meaning.
  EXPECT_EQ((*items)[1]->Count(), 0);
  int32_t index;
  TBLDicomTags* deep = back.FindNestedTag(0x0008, 0x1155, index);
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->GetTagString(index), "deep");
}

TEST(DicomStream, VersionOneHasNoChildCountsAndAppendsInStreamOrder) {
  Writer w;
  w.U8(1);
  w.I32(2);
  w.Record(0x0010, 0x0020, bl::dvLO, 2);
  w.Raw("ID", 2);
  // Length 0 and no children field in this version, so the stream ends right after the head.
  w.Record(0x0008, 0x0016, bl::dvUI, 0);
  TBLDicomTags tags;
  // Already in the list before loading, and higher than both loaded elements, so sorting or
  // clearing on load would show.
  tags.AddTag(0x7FE0, 0x0010, bl::dvOW, nullptr, 0);
  LoadBytes(tags, w.out);
  // Not cleared, not re-sorted.
  EXPECT_EQ(Order(tags), (Numbers{{0x7FE0, 0x0010}, {0x0010, 0x0020}, {0x0008, 0x0016}}));
  EXPECT_EQ(tags.GetTagString(1), "ID");
  EXPECT_EQ(tags.GetTag(2)->DataLen, 0);
}

TEST(DicomStream, VersionTwoHasOneByteChildCounts) {
  Writer w;
  w.U8(2);
  w.I32(2);
  w.Record(0x0008, 0x1140, bl::dvSQ, 0);
  // One byte here, where version 3 has a 32-bit count. Each item then starts with its own version
  // byte, so items of different versions can sit side by side.
  w.U8(2);  // two item lists
  w.U8(2);  // item 1: version 2, one element without children
  w.I32(1);
  w.Record(0x0008, 0x1150, bl::dvUI, 4);
  w.Raw("1.23", 4);
  // The child count of the element inside item 1, not of the sequence.
  w.U8(0);
  w.U8(0);  // item 2: version 0, empty
  w.Record(0x0010, 0x0010, bl::dvPN, 2);
  w.Raw("AB", 2);
  w.U8(0);
  TBLDicomTags tags;
  LoadBytes(tags, w.out);
  ASSERT_EQ(Order(tags), (Numbers{{0x0008, 0x1140}, {0x0010, 0x0010}}));
  TBLDicomTagChildren* items = tags.GetTagChildren(0);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]->GetTagString(0x0008, 0x1150), "1.23");
  EXPECT_EQ((*items)[1]->Count(), 0);
  // A child count of 0 gives no children object at all, not an empty one, so callers have to check
  // for null.
  EXPECT_EQ(tags.GetTagChildren(1), nullptr);
  EXPECT_EQ(tags.GetTagString(1), "AB");
}

TEST(DicomStream, VersionZeroIsAnEmptyList) {
  TBLDicomTags tags;
  // Version 0 is the single version byte; no count follows it.
  LoadBytes(tags, {0});
  EXPECT_EQ(tags.Count(), 0);
}

struct CorruptCase {
  // Becomes the end of the test's name, so it must be unique and consist of letters, digits or
  // underscores.
  const char* name;
  std::vector<uint8_t> bytes;
};

// Each case is wrong in one respect and otherwise follows the layout, so a failure points to the
// one check that let it through.
std::vector<CorruptCase> CorruptCases() {
  std::vector<CorruptCase> cases;
  {
    Writer w;
    w.U8(3);
    w.I32(-1);
    cases.push_back({"NegativeCount", w.out});
  }
  {
    Writer w;
    w.U8(3);
    // Claims a million elements while a single one follows, 24 bytes with its child count.
    w.I32(1000000);
    w.Record(0x0010, 0x0010, bl::dvPN, 0);
    w.I32(0);
    cases.push_back({"CountBeyondTheBytes", w.out});
  }
  {
    Writer w;
    w.U8(3);
    w.I32(1);
    // Two value bytes follow. Added to the 25 bytes already read, this length passes 2147483647,
    // so the bounds check must not form that sum in 32 bits.
    w.Record(0x0010, 0x0010, bl::dvPN, 0x7FFFFFF0);
    w.Raw("AB", 2);
    cases.push_back({"LengthBeyondTheBytes", w.out});
  }
  {
    Writer w;
    w.U8(3);
    w.I32(1);
    w.Record(0x0010, 0x0010, bl::dvPN, -4);
    w.I32(0);
    cases.push_back({"NegativeLength", w.out});
  }
  {
    Writer w;
    w.U8(3);
    w.I32(1);
    w.Record(0x0008, 0x1140, bl::dvSQ, 0);
    // Over a billion item lists announced, with one byte left in the stream.
    w.I32(0x40000000);
    w.U8(0);
    cases.push_back({"ChildCountBeyondTheBytes", w.out});
  }
  {
    Writer w;
    w.U8(3);
    w.I32(1);
    w.Record(0x0008, 0x1140, bl::dvSQ, 0);
    w.I32(-3);
    cases.push_back({"NegativeChildCount", w.out});
  }
  {
    Writer w;
    // One above the newest version used here. The count of 0 would otherwise make it a valid empty
    // list, so only the version can be at fault.
    w.U8(4);
    w.I32(0);
    cases.push_back({"UnknownVersion", w.out});
  }
  {
    // Empty list one level deeper than allowed.
    Writer w;
    // Runs one time more than the limit because of <=. The outer list has depth 0, so the empty
    // list written after the loop lies at MaxNestingDepth + 1.
    for (int d = 0; d <= TBLDicomTags::MaxNestingDepth; ++d) {
      w.U8(3);
      w.I32(1);
      w.Record(0x0008, 0x1140, bl::dvSQ, 0);
      w.I32(1);
    }
    w.U8(0);
    cases.push_back({"TooDeep", w.out});
  }
  {
    Writer w;
    w.U8(3);
    w.I32(2);
    // This first element is complete and readable. It must still not reach the list when the
    // second one fails.
    w.Record(0x0010, 0x0010, bl::dvPN, 2);
    w.Raw("AB", 2);
    w.I32(0);
    w.Record(0x0010, 0x0020, bl::dvLO, 0);  // the child count is missing
    cases.push_back({"Truncated", w.out});
  }
  return cases;
}

class DicomCorruptStream : public testing::TestWithParam<CorruptCase> {};

TEST_P(DicomCorruptStream, RaisesAndAppendsNothing) {
  TBLDicomTags tags;
  // An element from before the load, to show that a failed load neither clears the list nor adds
  // to it.
  tags.SetTagString(0x0010, 0x0010, "keep", false);
  EXPECT_EQ(MessageOf([&] { LoadBytes(tags, GetParam().bytes); }), "File stream is corrupt");
  // Loads the same bytes again to check the exception type; the order checked next therefore holds
  // after two failed loads.
  EXPECT_THROW(LoadBytes(tags, GetParam().bytes), bl::EBLException);
  EXPECT_EQ(Order(tags), (Numbers{{0x0010, 0x0010}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DicomCorruptStream, testing::ValuesIn(CorruptCases()),
                         [](const testing::TestParamInfo<CorruptCase>& info) { return info.param.name; });

TEST(DicomStream, NestingUpToTheLimitReads) {
  // Lists at depths 0 to the limit, the deepest one empty.
  Writer w;
  // Uses < where the too-deep case uses <=, so the empty list after the loop lies exactly at the
  // limit.
  for (int d = 0; d < TBLDicomTags::MaxNestingDepth; ++d) {
    w.U8(3);
    w.I32(1);
    w.Record(0x0008, 0x1140, bl::dvSQ, 0);
    w.I32(1);
  }
  w.U8(0);
  TBLDicomTags tags;
  LoadBytes(tags, w.out);
  int depth = 0;
  // Steps into the first item of the first element until a list has none. The deepest list is
  // empty, so its GetTagChildren(0) is null and ends the walk.
  for (TBLDicomTags* list = &tags; list->GetTagChildren(0) != nullptr; list = (*list->GetTagChildren(0))[0].get())
    ++depth;
  EXPECT_EQ(depth, TBLDicomTags::MaxNestingDepth);
}

}  // namespace
