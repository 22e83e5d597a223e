/*
 * Parses fuzzer input as a dictionary and, on request, proves that writing it and parsing it again
 * loses nothing. FuzzDictionary drops text that does not open like the wanted form, parses the
 * rest, then either dumps the result in three forms or makes the round trip. For the round trip,
 * SameDictionary and SameValue call each other down the two trees and leave in Path the place of
 * the first difference, which is printed before the run fails.
 */
#include "fuzz/support/dictionary_fuzz.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/text_helpers.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/lists.h"

namespace blfuzz {

namespace {

using bl::TBLDictionary;

// Blank or empty text gives false. Any Lang other than JSON is held to the "<" of XML.
bool StartsLang(std::string_view Text, bl::TBLDictionaryParserLang Lang) {
  const size_t first = Text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  return Text[first] == (Lang == bl::blplJSON ? '{' : '<');
}

std::string NumberText(double Value) {
  static const vcl::TFormatSettings settings = vcl::TFormatSettings::Invariant();
  return bl::FloatToStrPoint(Value, settings);
}

bool SameValue(const vcl::TObject* A, const vcl::TObject* B, std::string& Path);

// With unique keys, equal counts make one walk over A enough: an entry only B has leaves some key
// of A without a match.
bool SameDictionary(const TBLDictionary& A, const TBLDictionary& B, std::string& Path) {
  if (A.Count() != B.Count()) {
    Path += " (entry count)";
    return false;
  }
  bl::TBLStrStrEnumerator it;
  while (A.GetNext(it)) {
    const std::string& key = it.item->key;
    const vcl::TObject* other = B.Get(key, /*Silent*/ true);
    // Extended in a copy, so keys that match leave no trace in Path. If the second item of a list
    // under "a" differs, the result is "/a[1]".
    std::string path = Path + "/" + key;
    if (other == nullptr || !SameValue(it.item->value.get(), other, path)) {
      Path = path + (other == nullptr ? " (missing)" : "");
      return false;
    }
  }
  return true;
}

template <typename T>
const T* As(const vcl::TObject* O) {
  return dynamic_cast<const T*>(O);
}

// The type of A picks the branch and B must cast to the same type, so an integer that comes back
// as a double counts as a difference.
bool SameValue(const vcl::TObject* A, const vcl::TObject* B, std::string& Path) {
  if (auto a = As<bl::TBLDictionaryValueWideString>(A)) {
    auto b = As<bl::TBLDictionaryValueWideString>(B);
    return b != nullptr && a->value == b->value;
  }
  if (auto a = As<bl::TBLDictionaryValueInteger>(A)) {
    auto b = As<bl::TBLDictionaryValueInteger>(B);
    return b != nullptr && a->value == b->value;
  }
  if (auto a = As<bl::TBLDictionaryValueDouble>(A)) {
    auto b = As<bl::TBLDictionaryValueDouble>(B);
    return b != nullptr && NumberText(a->value) == NumberText(b->value);
  }
  if (auto a = As<bl::TBLDictionaryValueBoolean>(A)) {
    auto b = As<bl::TBLDictionaryValueBoolean>(B);
    return b != nullptr && a->value == b->value;
  }
  if (auto a = As<TBLDictionary>(A)) {
    auto b = As<TBLDictionary>(B);
    return b != nullptr && SameDictionary(*a, *b, Path);
  }
  if (auto a = As<vcl::TObjectList>(A)) {
    auto b = As<vcl::TObjectList>(B);
    if (b == nullptr || a->Count() != b->Count()) return false;
    for (int i = 0; i < a->Count(); ++i) {
      std::string path = Path + "[" + std::to_string(i) + "]";
      if (!SameValue(a->Items(i), b->Items(i), path)) {
        Path = path;
        return false;
      }
    }
    return true;
  }
  // A null A or a type not handled above ends here as unequal.
  return false;
}

// Ok turns false when the parser aborted, yet a dictionary may still be returned with it.
std::unique_ptr<TBLDictionary> ParseText(const std::string& Text, bool& Ok) {
  bl::TBLDictionaryParser parser(Text);
  std::unique_ptr<TBLDictionary> dict = parser.Parse();
  Ok = !parser.Aborted();
  return dict;
}

}  // namespace

void FuzzDictionary(const uint8_t* Data, size_t Size, bl::TBLDictionaryParserLang Lang, bool RoundTrip) {
  Init();
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  if (!StartsLang(text, Lang)) return;
  bool ok = false;
  std::unique_ptr<TBLDictionary> first;
  if (!Guarded([&] { first = ParseText(text, ok); }) || first == nullptr) return;
  if (!RoundTrip) {
    // What was read is written in every form, also after a fault.
    Guarded([&] {
      (void)first->Dump(bl::blplJSON);
      (void)first->Dump(bl::blplXML);
      (void)first->Dump(bl::blplStructure);
    });
    return;
  }
  // An empty dictionary writes an empty text, which names no form to read.
  if (!ok || first->IsEmpty()) return;
  // Outside Guarded, unlike the first parse: an exception from writing or parsing again leaves
  // this function instead of passing as rejected input.
  const std::string written = first->Dump(Lang);
  bool againOk = false;
  std::unique_ptr<TBLDictionary> again = ParseText(written, againOk);
  if (!againOk) {
    std::fprintf(stderr, "written text:\n%s\n", written.c_str());
    Fail("the written form of a parsed dictionary does not parse");
  }
  std::string path;
  if (!SameDictionary(*first, *again, path)) {
    std::fprintf(stderr, "written text:\n%s\nfirst difference at: %s\n", written.c_str(), path.c_str());
    Fail("parse -> write -> parse changed the dictionary");
  }
}

}  // namespace blfuzz
