/*
 * Writes the PDF object types as PDF syntax to a stream, with arrays and dictionaries calling
 * Write on the items they hold. Each Write stores the stream's position in Position before its
 * first byte, so an object's offset is known afterwards. Containers delete their items unless
 * DontFree is set. Stream content gathers in memory until FlushToCache moves it to a spill file
 * that several streams can share; from then on AddContent throws, and Write copies the bytes back
 * from that file.
 */
#include "formats/vector/pdf_objects.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cmath>
#include <limits>

#include "foundation/progress.h"
#include "foundation/streams.h"
#include "foundation/text_helpers.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// Plain writes: the objects do not check for short writes, the document
// builder checks the output as a whole.
void Put(vcl::TStream& Stream, std::string_view Text) {
  if (!Text.empty()) Stream.Write(Text.data(), static_cast<int64_t>(Text.size()));
}

std::string IntText(int64_t Value) {
  // The longest int64_t takes 20 characters, 19 digits and a sign, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, Value);
  return std::string(buf, r.ptr);
}

}  // namespace

// Bytes without a case below pass through unchanged; a(b) becomes a\(b\).
std::string PDFEscapeString(std::string_view Value) {
  std::string out;
  out.reserve(Value.size() + 8);
  for (char c : Value) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string PDFEncodeName(std::string_view Value) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Value.size());
  for (char c : Value) {
    // Where char is signed, bytes from 128 up would be negative and give a bad index into Hex; as
    // unsigned, 0xE9 becomes #E9 and a space #20.
    const auto b = static_cast<uint8_t>(c);
    if (b >= 33 && b <= 126) {
      out += c;
    } else {
      out += '#';
      out += Hex[b >> 4];
      out += Hex[b & 15];
    }
  }
  return out;
}

std::string PDFRealText(double Value) {
  // PDF has no token for these; 0 keeps the file readable.
  if (!std::isfinite(Value)) return "0";
  const double whole = std::trunc(Value);
  // The largest double has 309 digits before the point, so 400 characters hold any finite value.
  char buf[400];
  // Whole values are written without decimals: 595.0 gives 595, while 65.4545 gives 65.45.
  if (Value == whole) {
    // The bound lies just under the int64_t limit of about 9.22e18, so the cast cannot overflow.
    if (std::fabs(whole) < 9.2e18) return IntText(static_cast<int64_t>(whole));
    auto r = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  // to_chars ignores the locale, so the separator is always ".".
  auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

void TBLPDFRefObject::Write(vcl::TStream& Stream) {
  Position = Stream.Position();
  // Writes just the reference, such as 12 0 R, never the object it points to.
  Put(Stream, IntText(ObjectNumber) + " " + IntText(GenerationNumber) + " R");
}

void TBLPDFBooleanObject::Write(vcl::TStream& Stream) {
  Position = Stream.Position();
  Put(Stream, Value ? "true" : "false");
}

void TBLPDFIntegerObject::Write(vcl::TStream& Stream) {
  Position = Stream.Position();
  Put(Stream, IntText(Value));
}

void TBLPDFRealObject::Write(vcl::TStream& Stream) {
  Position = Stream.Position();
  Put(Stream, PDFRealText(Value));
}

void TBLPDFStringObject::Write(vcl::TStream& Stream) {
  Position = Stream.Position();
  Put(Stream, "(" + PDFEscapeString(Value) + ")");
}

void TBLPDFNameObject::Write(vcl::TStream& Stream) {
  Position = Stream.Position();
  Put(Stream, "/" + PDFEncodeName(Value));
}

// ---- array

TBLPDFArrayObject::~TBLPDFArrayObject() {
  for (auto it = fItems.rbegin(); it != fItems.rend(); ++it)
    if (*it && !(*it)->DontFree) delete *it;
}

TBLPDFObject* TBLPDFArrayObject::AddItem(TBLPDFObject* Item) {
  // Write and its loop call through every item without a null test, so null is refused here.
  if (!Item) throw vcl::EInvalidOperation("PDF array item missing");
  fItems.push_back(Item);
  return Item;
}

void TBLPDFArrayObject::Write(vcl::TStream& Stream) {
  Position = Stream.Position();
  Put(Stream, "[");
  for (TBLPDFObject* item : fItems) {
    item->Write(Stream);
    Put(Stream, " ");
  }
  Put(Stream, "]");
}

// ---- dictionary

void TBLPDFDictionaryObject::FreeValue(TBLPDFObject* Value) {
  if (Value && !Value->DontFree) delete Value;
}

TBLPDFDictionaryObject::~TBLPDFDictionaryObject() {
  for (auto it = fItems.rbegin(); it != fItems.rend(); ++it) FreeValue(it->second);
}

TBLPDFObject* TBLPDFDictionaryObject::AddItem(std::string_view Key, TBLPDFObject* Value) {
  if (!Value) throw vcl::EInvalidOperation("PDF dictionary value missing");
  // Duplicate keys are not detected: both entries would be written, while Find and SetItem stop at
  // the first. SetItem is the call that replaces.
  fItems.emplace_back(std::string(Key), Value);
  return Value;
}

TBLPDFObject* TBLPDFDictionaryObject::InsertItem(size_t Position, std::string_view Key, TBLPDFObject* Value) {
  if (!Value) throw vcl::EInvalidOperation("PDF dictionary value missing");
  // A position past the end appends; with 3 entries, 10 becomes 3.
  const size_t at = std::min(Position, fItems.size());
  fItems.insert(fItems.begin() + static_cast<std::ptrdiff_t>(at), {std::string(Key), Value});
  return Value;
}

TBLPDFObject* TBLPDFDictionaryObject::Find(std::string_view Key) const {
  for (const auto& [k, v] : fItems)
    if (k == Key) return v;
  return nullptr;
}

void TBLPDFDictionaryObject::SetItem(std::string_view Key, TBLPDFObject* Value) {
  if (!Value) throw vcl::EInvalidOperation("PDF dictionary value missing");
  for (auto& [k, v] : fItems) {
    if (k == Key) {
      // Setting the value already held must not delete it, or the entry would dangle. Any other
      // old value is freed here, so pointers to it from Find become invalid.
      if (v != Value) FreeValue(v);
      v = Value;
      return;
    }
  }
  AddItem(Key, Value);
}

void TBLPDFDictionaryObject::Write(vcl::TStream& Stream) {
  Position = Stream.Position();
  Put(Stream, "<< ");
  for (const auto& [key, value] : fItems) {
    // Keys are not #-escaped as name objects are, so they must already be plain PDF names.
    Put(Stream, "/" + vcl::Utf8ToAnsi(key) + " ");
    value->Write(Stream);
    Put(Stream, "\n");
  }
  Put(Stream, ">>");
}

// ---- spill file

TBLPDFSpillFile::TBLPDFSpillFile() = default;
TBLPDFSpillFile::~TBLPDFSpillFile() = default;

int64_t TBLPDFSpillFile::Append(const uint8_t* Data, int64_t Count) {
  // Created on the first append, so no temporary file exists until a stream is flushed.
  if (!fFile) fFile = TBLTemporaryFileStream::CreateTemporary("blpdf");
  const int64_t at = fSize;
  if (Count > 0) {
    // CopyTo moves the same file position, so each append seeks to the end again. fSize grows only
    // after the write, so the next append reuses the offset if this one throws.
    fFile->Seek(at, vcl::soBeginning);
    fFile->WriteBuffer(Data, Count);
    fSize += Count;
  }
  return at;
}

void TBLPDFSpillFile::CopyTo(vcl::TStream& Dest, int64_t Offset, int64_t Count) {
  if (Count <= 0) return;
  // Subtracting avoids the overflow that Offset + Count could give; with fSize 100 and Offset 80,
  // a Count of 20 passes and 21 throws.
  if (!fFile || Offset < 0 || Offset > fSize || Count > fSize - Offset)
    throw vcl::EReadError("Stream read error");
  fFile->Seek(Offset, vcl::soBeginning);
  // A count of 0 would mean "the whole source"; Count is positive here.
  CopyStreamWithProgress(Dest, *fFile, nullptr, {}, Count);
}

// ---- stream

TBLPDFStreamObject::TBLPDFStreamObject() { fDict.AddItem("Length", std::make_unique<TBLPDFIntegerObject>(0)); }

TBLPDFStreamObject::TBLPDFStreamObject(const uint8_t* copydata, int64_t copylength) : TBLPDFStreamObject() {
  AddContent(copydata, copylength);
}

TBLPDFStreamObject::~TBLPDFStreamObject() = default;

void TBLPDFStreamObject::AddContent(const void* data, int64_t datalen) {
  if (fCache) throw vcl::EInvalidOperation("PDF stream content added after it was flushed");
  if (datalen <= 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  fDatabuf.insert(fDatabuf.end(), p, p + datalen);
}

void TBLPDFStreamObject::FlushToCache(TBLPDFSpillFile& Spill) {
  if (fCache) throw vcl::EInvalidOperation("PDF stream flushed twice");
  fCacheOffset = Spill.Append(fDatabuf.data(), static_cast<int64_t>(fDatabuf.size()));
  fCacheLength = static_cast<int64_t>(fDatabuf.size());
  // Set only after Append has succeeded, because a non-null fCache means flushed; if Append
  // throws, the content is still in memory. Only the address is kept, so Spill must outlive the
  // last Write.
  fCache = &Spill;
  // Swapping with a temporary releases the buffer's memory, which clear() would keep allocated.
  std::vector<uint8_t>().swap(fDatabuf);
}

void TBLPDFStreamObject::Write(vcl::TStream& Stream) {
  const int64_t length = fCache ? fCacheLength : static_cast<int64_t>(fDatabuf.size());
  // /Length is a 32-bit integer object; a longer stream cannot be described.
  fDict.SetItem("Length", new TBLPDFIntegerObject(Int64ToInt32Checked(length)));
  Position = Stream.Position();
  fDict.Write(Stream);
  Put(Stream, "\nstream\n");
  if (fCache)
    fCache->CopyTo(Stream, fCacheOffset, fCacheLength);
  else if (!fDatabuf.empty())
    Stream.Write(fDatabuf.data(), static_cast<int64_t>(fDatabuf.size()));
  // The line breaks around the data are not counted: 10 bytes of content give a Length of 10.
  Put(Stream, "\nendstream");
}

}  // namespace bl
