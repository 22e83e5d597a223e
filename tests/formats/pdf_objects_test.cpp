// The PDF objects' text forms, ownership, and streams flushed into the
// document's shared spill file.
#include "formats/vector/pdf_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "foundation/streams.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "tests/support/format_settings.h"

using namespace bl;

namespace {

// Copies the whole buffer from its start, wherever the stream's position stands. The explicit
// length keeps NUL bytes, which binary stream data may contain.
std::string Bytes(vcl::TMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// The object is not const because Write changes it: it records Position and, for a stream object,
// refreshes the Length entry. Each call writes into a new memory stream, so the result holds this
// object's text alone.
std::string Written(TBLPDFObject& o) {
  vcl::TMemoryStream s;
  o.Write(s);
  return Bytes(s);
}

// Counts its own destruction so ownership can be observed.
class Probe : public TBLPDFIntegerObject {
public:
  // Keeps a reference to the caller's vector, so the vector must be declared before its probes and
  // outlive them.
  Probe(int32_t v, std::vector<int32_t>& freed) : TBLPDFIntegerObject(v), fFreed(freed) {}
  // Value belongs to the base class, which is destroyed after this body, so it can still be read
  // here.
  ~Probe() override { fFreed.push_back(Value); }

private:
  std::vector<int32_t>& fFreed;
};

// Counts the entries of Linux's /proc/self/fd. The iteration holds a descriptor of its own that is
// counted too, so results are only good for comparing with each other.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One row of the table. make is a factory, so each object is built only when its row runs, and
// bytes is a std::string so that the expected text can contain a NUL.
struct Case {
  const char* what;
  std::function<std::unique_ptr<TBLPDFObject>()> make;
  std::string bytes;
};

TEST(PdfObjects, EachKindWritesExactlyItsText) {
  // Details easy to break: a whole real has no decimals while others have two, a name escapes a
  // space as #20 but leaves # and / alone, an array puts a space after every item including the
  // last, and a dictionary ends each entry with a newline.
  const Case cases[] = {
      {"reference", [] { return std::make_unique<TBLPDFRefObject>(12, 0); }, "12 0 R"},
      {"true", [] { return std::make_unique<TBLPDFBooleanObject>(true); }, "true"},
      {"false", [] { return std::make_unique<TBLPDFBooleanObject>(false); }, "false"},
      {"integer", [] { return std::make_unique<TBLPDFIntegerObject>(1234); }, "1234"},
      {"negative integer", [] { return std::make_unique<TBLPDFIntegerObject>(-7); }, "-7"},
      {"int min", [] { return std::make_unique<TBLPDFIntegerObject>(std::numeric_limits<int32_t>::min()); },
       "-2147483648"},
      {"whole real", [] { return std::make_unique<TBLPDFRealObject>(2.0); }, "2"},
      {"negative whole real", [] { return std::make_unique<TBLPDFRealObject>(-3.0); }, "-3"},
      {"half", [] { return std::make_unique<TBLPDFRealObject>(0.5); }, "0.50"},
      {"negative quarter", [] { return std::make_unique<TBLPDFRealObject>(-0.25); }, "-0.25"},
      {"two decimals", [] { return std::make_unique<TBLPDFRealObject>(0.333); }, "0.33"},
      {"tiny: no exponent", [] { return std::make_unique<TBLPDFRealObject>(1e-7); }, "0.00"},
      {"huge: no exponent", [] { return std::make_unique<TBLPDFRealObject>(1e20); }, "100000000000000000000"},
      {"large fraction", [] { return std::make_unique<TBLPDFRealObject>(612345.75); }, "612345.75"},
      {"not a number", [] { return std::make_unique<TBLPDFRealObject>(std::nan("")); }, "0"},
      {"string escapes",
       [] { return std::make_unique<TBLPDFStringObject>(std::string("a(b)c\\d\b\t\n\f\r\x01\xC8\xFF")); },
       std::string("(a\\(b\\)c\\\\d\\b\\t\\n\\f\\r\x01\xC8\xFF)")},
      {"empty string", [] { return std::make_unique<TBLPDFStringObject>(""); }, "()"},
      {"name", [] { return std::make_unique<TBLPDFNameObject>("ImageB"); }, "/ImageB"},
      {"name encoding", [] { return std::make_unique<TBLPDFNameObject>("A b\xC8" "c#/()~!"); }, "/A#20b#C8c#/()~!"},
      {"name with NUL and DEL", [] { return std::make_unique<TBLPDFNameObject>(std::string("x\0\x7F", 3)); },
       "/x#00#7F"},
      {"empty array", [] { return std::make_unique<TBLPDFArrayObject>(); }, "[]"},
      {"procedure set",
       [] {
         auto a = std::make_unique<TBLPDFArrayObject>();
         a->AddItem(std::make_unique<TBLPDFNameObject>("PDF"));
         a->AddItem(std::make_unique<TBLPDFNameObject>("ImageB"));
         return a;
       },
       "[/PDF /ImageB ]"},
      {"empty dictionary", [] { return std::make_unique<TBLPDFDictionaryObject>(); }, "<< >>"},
      {"dictionary",
       [] {
         auto d = std::make_unique<TBLPDFDictionaryObject>();
         d->AddItem("Type", std::make_unique<TBLPDFNameObject>("Page"));
         d->AddItem("Parent", std::make_unique<TBLPDFRefObject>(3, 0));
         // AddItem hands back the item it was given, so the array can be filled after the
         // dictionary has taken it over.
         auto box = d->AddItem("MediaBox", std::make_unique<TBLPDFArrayObject>());
         box->AddItem(std::make_unique<TBLPDFIntegerObject>(0));
         box->AddItem(std::make_unique<TBLPDFRealObject>(612.5));
         d->AddItem("Type", std::make_unique<TBLPDFNameObject>("Again"));  // duplicates are kept
         return d;
       },
       "<< /Type /Page\n/Parent 3 0 R\n/MediaBox [0 612.50 ]\n/Type /Again\n>>"},
      {"nested dictionary",
       [] {
         auto d = std::make_unique<TBLPDFDictionaryObject>();
         auto inner = d->AddItem("DecodeParms", std::make_unique<TBLPDFDictionaryObject>());
         inner->AddItem("K", std::make_unique<TBLPDFIntegerObject>(-1));
         return d;
       },
       "<< /DecodeParms << /K -1\n>>\n>>"},
      {"empty stream", [] { return std::make_unique<TBLPDFStreamObject>(); },
       "<< /Length 0\n>>\nstream\n\nendstream"},
      {"stream with data",
       [] {
         // The NUL and 0xFF show that data is taken by length, not as text. Five bytes plus the
         // newline added below give Length 6; the newline written before endstream is not counted.
         // The Filter entry only labels the data, which is written unchanged.
         const uint8_t data[] = {'q', ' ', 0, 0xFF, 'Q'};
         auto s = std::make_unique<TBLPDFStreamObject>(data, 5);
         s->Dict().AddItem("Filter", std::make_unique<TBLPDFNameObject>("FlateDecode"));
         s->AddContent("\n", 1);
         return s;
       },
       std::string("<< /Length 6\n/Filter /FlateDecode\n>>\nstream\nq ") + std::string(1, '\0') + "\xFFQ\n\nendstream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = c.make();
    vcl::TMemoryStream s;
    s.Write("%PDF", 4);  // Position is where the object's text began
    o->Write(s);
    EXPECT_EQ(Bytes(s).substr(4), c.bytes);
    // Four bytes precede the object, so a Position of 0, counted from the object itself, would
    // fail.
    EXPECT_EQ(o->Position, 4);
  }
}

TEST(PdfObjects, RealsIgnoreTheUsersDecimalSeparator) {
  testsupport::GlobalSettings pinned(testsupport::Settings(",", "."));
  // Four whole digits and a fraction: a localized decimal mark or a thousands separator would both
  // show in the text.
  TBLPDFRealObject r(-1234.5);
  EXPECT_EQ(Written(r), "-1234.50");
}

TEST(PdfObjects, StreamLengthIsRefreshedInPlaceOnEachWrite) {
  TBLPDFStreamObject s;
  s.Dict().AddItem("Filter", std::make_unique<TBLPDFNameObject>("RunLengthDecode"));
  s.AddContent("abc", 3);
  // Writing does not close a stream: more content may follow, and the next write gives the new
  // total, 3 + 2 = 5.
  EXPECT_EQ(Written(s), "<< /Length 3\n/Filter /RunLengthDecode\n>>\nstream\nabc\nendstream");
  s.AddContent("de", 2);
  EXPECT_EQ(Written(s), "<< /Length 5\n/Filter /RunLengthDecode\n>>\nstream\nabcde\nendstream");
  // The two entries are Length and Filter.
  EXPECT_EQ(s.Dict().Count(), 2u);  // replaced, not appended
  // A missing value is refused when added, not found later as a crash.
  EXPECT_THROW(s.Dict().AddItem("X", static_cast<TBLPDFObject*>(nullptr)), vcl::EInvalidOperation);
  TBLPDFArrayObject a;
  EXPECT_THROW(a.AddItem(static_cast<TBLPDFObject*>(nullptr)), vcl::EInvalidOperation);
  // The refused item left no entry behind.
  EXPECT_EQ(Written(a), "[]");
}

TEST(PdfObjects, ContainersFreeLastToFirstAndSpareDontFree) {
  std::vector<int32_t> freed;
  auto kept = std::make_unique<Probe>(99, freed);
  // The containers below get this object as a raw pointer while kept still owns it. Without the
  // flag they would delete it too, and it would be freed twice.
  kept->DontFree = true;
  {
    TBLPDFDictionaryObject d;
    d.AddItem("A", new Probe(1, freed));
    d.AddItem("Shared", kept.get());
    d.AddItem("B", new Probe(2, freed));
  }
  // Added as 1, 99, 2 and released from the back: 2 goes first, 99 is spared, then 1.
  EXPECT_EQ(freed, (std::vector<int32_t>{2, 1}));
  freed.clear();
  {
    TBLPDFArrayObject a;
    a.AddItem(new Probe(1, freed));
    a.AddItem(kept.get());
    a.AddItem(new Probe(2, freed));
    a.AddItem(new Probe(3, freed));
  }
  EXPECT_EQ(freed, (std::vector<int32_t>{3, 2, 1}));
  // The shared object is still alive and writes as before.
  EXPECT_EQ(Written(*kept), "99");
  freed.clear();
  // DontFree binds only the containers; the owning pointer still deletes the object.
  kept.reset();
  EXPECT_EQ(freed, (std::vector<int32_t>{99}));
}

TEST(PdfObjects, FlushedStreamWritesItsBytesFromTheSpillFile) {
  TBLPDFSpillFile spill;
  EXPECT_EQ(spill.File(), nullptr);  // made only when needed
  TBLPDFStreamObject first(reinterpret_cast<const uint8_t*>("first"), 5);
  TBLPDFStreamObject second(reinterpret_cast<const uint8_t*>("SECOND"), 6);
  // The order of flushing sets the offsets: first takes bytes 0 to 4 and second bytes 5 to 10, 11
  // in all.
  first.FlushToCache(spill);
  second.FlushToCache(spill);
  EXPECT_TRUE(first.Data().empty());
  EXPECT_TRUE(second.Data().empty());
  ASSERT_NE(spill.File(), nullptr);
  EXPECT_EQ(spill.Size(), 11);
  EXPECT_EQ(second.CacheOffset(), 5);

  // Change the bytes in the file: the written stream must show the change,
  // so they cannot have come from memory.
  spill.File()->Seek(5, vcl::soBeginning);
  // Overwrites the S of SECOND at offset 5 and leaves the file position at 6, so each later write
  // must find its own range. Writing second before first checks that as well.
  spill.File()->WriteBuffer("s", 1);
  EXPECT_EQ(Written(second), "<< /Length 6\n>>\nstream\nsECOND\nendstream");
  EXPECT_EQ(Written(first), "<< /Length 5\n>>\nstream\nfirst\nendstream");
  // Written twice, the same bytes again.
  EXPECT_EQ(Written(second), "<< /Length 6\n>>\nstream\nsECOND\nendstream");
}

TEST(PdfObjects, FlushIsOnceAndEndsAdding) {
  TBLPDFSpillFile spill;
  TBLPDFStreamObject s;
  s.FlushToCache(spill);  // an empty stream flushes to nothing
  EXPECT_EQ(Written(s), "<< /Length 0\n>>\nstream\n\nendstream");
  // Even a flush of no bytes counts as the one flush, so emptiness cannot serve as the sign that a
  // stream is still unflushed.
  EXPECT_THROW(s.FlushToCache(spill), vcl::EInvalidOperation);
  EXPECT_THROW(s.AddContent("x", 1), vcl::EInvalidOperation);
}

TEST(PdfObjects, SpillFileRefusesRangesItDoesNotHold) {
  TBLPDFSpillFile spill;
  vcl::TMemoryStream out;
  // Nothing has been appended yet, so even one byte is out of range.
  EXPECT_THROW(spill.CopyTo(out, 0, 1), vcl::EReadError);
  spill.Append(reinterpret_cast<const uint8_t*>("abcd"), 4);
  // 2 + 3 = 5 runs one byte past the four held, while 1 + 3 = 4 below ends exactly at the end and
  // is allowed.
  EXPECT_THROW(spill.CopyTo(out, 2, 3), vcl::EReadError);
  EXPECT_THROW(spill.CopyTo(out, -1, 1), vcl::EReadError);
  spill.CopyTo(out, 1, 3);
  // Only the good copy shows, so the refused ones wrote nothing to the output before throwing.
  EXPECT_EQ(Bytes(out), "bcd");
}

// Many flushed images and masks share one descriptor, so a document of
// hundreds of pages cannot run out of them.
TEST(PdfObjects, ManyFlushedStreamsHoldOneDescriptor) {
  const size_t before = OpenDescriptors();
  // Declared outside the block because the name must be read while the spill file exists and
  // checked after it is gone.
  std::vector<std::string> names;
  {
    TBLPDFSpillFile spill;
    std::vector<std::unique_ptr<TBLPDFStreamObject>> streams;
    // 1500 is above 1024, a common Linux soft limit on open files, so one descriptor per stream
    // could not go unnoticed.
    for (int i = 0; i < 1500; ++i) {
      auto s = std::make_unique<TBLPDFStreamObject>();
      const std::string data = "page " + std::to_string(i);
      s->AddContent(data.data(), static_cast<int64_t>(data.size()));
      s->FlushToCache(spill);
      streams.push_back(std::move(s));
    }
    EXPECT_LE(OpenDescriptors(), before + 1);
    // A stream from deep in the file: the shorter texts before it add up to 60 + 630 + 7200 + 2106
    // = 9996 bytes, so a wrong offset would show another page's text.
    EXPECT_EQ(Written(*streams[1234]), "<< /Length 9\n>>\nstream\npage 1234\nendstream");
    names.push_back(spill.File()->FileName());
  }
  // The file is gone with the spill object.
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_FALSE(std::filesystem::exists(names[0]));
}

}  // namespace
