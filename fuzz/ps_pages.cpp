// The page counter of the PostScript writer: a page added to a document
// that is already open reads its "%%Pages: " line back and rewrites it in
// place, then the document is closed. The input is that document. Its first
// byte chooses the page (bit 0: bilevel or colour; bits 1-2: the
// compression), the next two where the pages line is (0xFFFF: where
// "%%Pages: " first occurs, else at the start). The page goes at the end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "formats/vector/ps_writer.h"
#include "fuzz/support/fuzz_support.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace {

constexpr size_t kHeader = 3;
constexpr size_t kPagesLine = 15;  // "%%Pages: " and six places for the count

// A small page with something on it, in the layout the writer takes.
std::unique_ptr<bl::TBLBitmap> Page(bool Bilevel) {
  auto bmp = std::make_unique<bl::TBLBitmap>(13, 5, Bilevel ? bl::bl1g : bl::bl24RGB, 0.0, 255);
  for (int32_t y = 0; y < bmp->Height(); ++y) {
    auto* row = static_cast<uint8_t*>(bmp->GetScanline(y));
    const int64_t bytes = bmp->RowLen();
    for (int64_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(i * 37 + y * 11);
  }
  return bmp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < kHeader) return 0;
  blfuzz::Init();
  const bool bilevel = (Data[0] & 1) != 0;
  const auto compression = static_cast<bl::TIOPSCompression>((Data[0] >> 1) & 3);
  const size_t pagesAt = Data[1] | (Data[2] << 8);
  const std::string doc(reinterpret_cast<const char*>(Data) + kHeader, Size - kHeader);

  bl::TPSDocumentHandle handle;
  if (pagesAt == 0xFFFF) {
    const size_t found = doc.find("%%Pages: ");
    handle.PagesLinePos = found == std::string::npos ? 0 : static_cast<int32_t>(found);
  } else {
    handle.PagesLinePos = static_cast<int32_t>(pagesAt);
  }
  handle.EndPos = static_cast<int32_t>(doc.size());

  vcl::TMemoryStream stream;
  stream.WriteBuffer(doc.data(), static_cast<int64_t>(doc.size()));
  auto bmp = Page(bilevel);
  bl::TIOParams params;
  params.SetPS_PaperWidth(40);
  params.SetPS_PaperHeight(30);
  params.SetPS_Compression(compression);
  bool aborting = false;
  bl::TProgressRec progress;
  bl::InitSilentProgressRec(aborting, true, progress);

  // A pages line that is not all there cannot be read back: that fails
  // with the stream's exception, and nothing else may.
  const size_t pos = static_cast<size_t>(handle.PagesLinePos);
  const bool readable = pos + kPagesLine <= doc.size();
  const bool added =
      blfuzz::Guarded([&] { bl::AddPSPage(handle, stream, bmp.get(), params, progress); });
  if (added != readable) blfuzz::Fail("the pages line was refused or taken from beyond the document");
  if (!added) return 0;

  const auto* out = static_cast<const uint8_t*>(stream.Memory());
  const size_t size = static_cast<size_t>(stream.Size());
  // The line is rewritten in place: the bytes before it stay, and it holds
  // a count that fits its six places, followed by its line break.
  if (size < pos + kPagesLine || std::memcmp(out, doc.data(), pos) != 0)
    blfuzz::Fail("the bytes before the pages line moved");
  // Its line break too, unless the document ended inside it (the page
  // then starts there).
  const bool room = doc.size() >= pos + kPagesLine + 2;
  if (std::memcmp(out + pos, "%%Pages: ", 9) != 0 ||
      (room && (out[pos + kPagesLine] != '\r' || out[pos + kPagesLine + 1] != '\n')))
    blfuzz::Fail("the pages line is not whole");
  const std::string count(reinterpret_cast<const char*>(out) + pos + 9, 6);
  if (count.find_first_not_of("-0123456789 ") != std::string::npos || count[0] == ' ')
    blfuzz::Fail("the page count is not a number");
  if (handle.EndPos < 0 || static_cast<size_t>(handle.EndPos) != size)
    blfuzz::Fail("the page did not end the document");

  auto owned = std::make_unique<bl::TPSDocumentHandle>(handle);
  if (!blfuzz::Guarded([&] { bl::EndPSDocument(owned, stream); })) blfuzz::Fail("closing failed");
  const std::string tail = "%%Trailer\r\n%%EOF\r\n";
  const auto* end = static_cast<const char*>(stream.Memory()) + stream.Size();
  if (owned || stream.Size() < static_cast<int64_t>(tail.size()) ||
      std::string(end - tail.size(), end) != tail)
    blfuzz::Fail("the trailer is missing");
  return 0;
}
