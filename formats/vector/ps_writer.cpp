// PostScript Level 2 writer.
#include "formats/vector/ps_writer.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/geometry.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "foundation/text_helpers.h"
#include "formats/codecs/ccitt.h"
#include "formats/codecs/jpeg.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

constexpr int kPagesCountWidth = 6;
constexpr int kPagesLineLength = 15;  // "%%Pages: " and the padded count

std::string PagesLine(int32_t Count) {
  std::string count = std::to_string(Count);
  if (count.size() < kPagesCountWidth) count.append(kPagesCountWidth - count.size(), ' ');
  return "%%Pages: " + count;
}

// A DSC comment belongs to a 7-bit file, so the names are English whatever
// the user's locale.
std::string CreationDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return buf;
}

// A comment is one line: a line break in the title would end it and let
// the rest run as program text, so control characters become blanks.
std::string CommentText(std::string Text) {
  for (char& ch : Text)
    if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = ' ';
  return Text;
}

// The page's encoded data, gathered before it is written because the
// %%BeginData line ahead of it counts its bytes. The room is reserved once,
// from the bound of what the page can produce, and left uninitialised: a
// photo's page runs to a hundred megabytes, which growing (zeroing,
// moving) would touch several times over.
class TPageText {
public:
  // Room for Bytes more characters after what is there.
  void Reserve(int64_t Bytes) {
    int64_t needed = fSize + Bytes;
    if (needed <= fCapacity) return;
    // Half again as much when content has to move, so that it moves rarely.
    if (fSize > 0) needed = std::max(needed, fCapacity + fCapacity / 2);
    void* block = std::realloc(fData.get(), size_t(needed));
    if (block == nullptr) throw vcl::EOutOfMemory(vcl::rtlconsts::SOutOfMemory);
    (void)fData.release();
    fData.reset(static_cast<char*>(block));
    fCapacity = needed;
  }
  char* End() { return fData.get() + fSize; }
  void Grow(int64_t Bytes) { fSize += Bytes; }
  const char* Data() const { return fData.get(); }
  int64_t Size() const { return fSize; }

private:
  struct TFree {
    void operator()(char* P) const { std::free(P); }
  };
  std::unique_ptr<char, TFree> fData;
  int64_t fSize = 0;
  int64_t fCapacity = 0;
};

// Appends Count bytes as one ASCII85 section (end marker and CR LF
// included).
void AddASCII85Section(TPageText& Dest, const uint8_t* Data, int32_t Count) {
  Dest.Reserve(ASCII85EncodedMaxSize(Count));
  const uint8_t* src = Data;
  char* dst = Dest.End();
  int32_t chars = 0;
  Dest.Grow(ASCII85Encode(src, Count, dst, chars));
}

void ReportRow(TProgressRec& Progress, int32_t y) { DoProgress(Progress, int32_t(y * Progress.per1)); }

void EncodeRGBRows(TPageText& Dest, TBLBitmap& Bitmap, TProgressRec& Progress) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const size_t width = size_t(std::max(w, 0));
  const int64_t rleRoom = RunLengthEncodedMaxSize(w);
  // Three sections a row, none longer than its bound. Past a gigabyte the
  // bound is mostly room a compressible image never uses: reserve that much
  // and grow if needed rather than ask the system for all of it.
  constexpr int64_t kReserveCap = int64_t(1) << 30;
  const int64_t rowRoom = 3 * ASCII85EncodedMaxSize(rleRoom);
  Dest.Reserve(h <= kReserveCap / rowRoom ? int64_t(std::max(h, 0)) * rowRoom : kReserveCap);
  std::vector<uint8_t> planes(width * 3);
  uint8_t* const red = planes.data();
  uint8_t* const green = red + width;
  uint8_t* const blue = green + width;
  std::vector<uint8_t> rle(static_cast<size_t>(rleRoom));
  for (int32_t y = 0; y < h; ++y) {
    // The scanline holds blue, green, red; the procedures read red first.
    const uint8_t* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    for (size_t x = 0; x < width; ++x, row += 3) {
      blue[x] = row[0];
      green[x] = row[1];
      red[x] = row[2];
    }
    for (const uint8_t* plane : {red, green, blue}) {
      const int32_t n = RunLengthEncode(plane, w, rle.data());
      AddASCII85Section(Dest, rle.data(), n);
    }
    ReportRow(Progress, y);
  }
}

void EncodeGreyRLE(TPageText& Dest, TBLBitmap& Bitmap, TProgressRec& Progress) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const int64_t rowBytes = (int64_t(w) + 7) / 8;
  const int32_t all = Int64ToInt32Checked(rowBytes * h);
  std::vector<uint8_t> rows(static_cast<size_t>(all));
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    std::copy(row, row + rowBytes, rows.begin() + rowBytes * y);
    ReportRow(Progress, y);
  }
  std::vector<uint8_t> rle(size_t(RunLengthEncodedMaxSize(all)));
  const int32_t n = RunLengthEncode(rows.data(), all, rle.data());
  AddASCII85Section(Dest, rle.data(), n);
}

void EncodeGreyCCITT(TPageText& Dest, TBLBitmap& Bitmap, TProgressRec& Progress, bool G4) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  vcl::TMemoryStream coded;
  uint8_t pending = 0;
  int32_t pendingBits = 0;
  std::vector<uint8_t> refRow;
  bool localAbort = false;
  bool& aborting = Progress.Aborting != nullptr ? *Progress.Aborting : localAbort;
  auto encode = [&](const uint8_t* row, int32_t width) {
    if (G4)
      CCITTEncodeG4Row(row, width, coded, pending, pendingBits, refRow, aborting, 1);
    else
      CCITTEncodeG3Row2D(row, width, coded, pending, pendingBits, refRow, aborting, 1);
  };
  for (int32_t y = 0; y < h; ++y) {
    encode(static_cast<const uint8_t*>(Bitmap.GetScanline(y)), w);
    ReportRow(Progress, y);
  }
  encode(nullptr, 0);
  const int64_t length = coded.Size();
  coded.SetSize((length + 3) / 4 * 4);
  AddASCII85Section(Dest, static_cast<const uint8_t*>(coded.Memory()), Int64ToInt32Checked(length));
}

// The JPEG writer's colour space as a PostScript colorimage can take it:
// grey stays one component, four-component spaces go out as YCbCr (an
// Adobe four-component stream would need a decode array the page lacks).
struct TJPEGColorSpaceGuard {
  TIOParams& Params;
  TIOJPEGColorspace Saved;
  explicit TJPEGColorSpaceGuard(TIOParams& P) : Params(P), Saved(P.JPEG_ColorSpace()) {
    if (Saved == ioJPEG_CMYK || Saved == ioJPEG_YCbCrK) Params.SetJPEG_ColorSpace(ioJPEG_YCbCr);
  }
  ~TJPEGColorSpaceGuard() { Params.SetJPEG_ColorSpace(Saved); }
  TJPEGColorSpaceGuard(const TJPEGColorSpaceGuard&) = delete;
  TJPEGColorSpaceGuard& operator=(const TJPEGColorSpaceGuard&) = delete;
};

}  // namespace

std::unique_ptr<TPSDocumentHandle> BeginPSDocument(vcl::TStream& Stream, TIOParams& IOParams) {
  auto handle = std::make_unique<TPSDocumentHandle>();
  WriteAnsiLine(Stream, "%!PS-Adobe-3.0");
  WriteAnsiLine(Stream, "%%Creator: Pelmora");
  WriteAnsiLine(Stream, "%%Title: " + CommentText(IOParams.PS_Title()));
  WriteAnsiLine(Stream, "%%CreationDate: " + CreationDate());
  WriteAnsiLine(Stream, "%%DocumentData: Clean7Bit");
  WriteAnsiLine(Stream, "%%LanguageLevel: 2");
  handle->PagesLinePos = Int64ToInt32Checked(Stream.Position());
  WriteAnsiLine(Stream, PagesLine(0));
  WriteAnsiLine(Stream, "%%BoundingBox: 0 0 " + std::to_string(IOParams.PS_PaperWidth() - 1) + " " +
                            std::to_string(IOParams.PS_PaperHeight() - 1));
  WriteAnsiLine(Stream, "%%EndComments");
  handle->EndPos = Int64ToInt32Checked(Stream.Position());
  return handle;
}

void AddPSPage(TPSDocumentHandle& Handle, vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams,
               TProgressRec& Progress) {
  Stream.Seek(Handle.PagesLinePos, vcl::soBeginning);
  char line[kPagesLineLength] = {};
  Stream.ReadBuffer(line, kPagesLineLength);
  // Every place of the count: six-digit counts keep their last digit.
  std::string countText(line + kPagesLineLength - kPagesCountWidth, line + kPagesLineLength);
  countText.erase(0, countText.find_first_not_of(' '));
  countText.erase(countText.find_last_not_of(' ') + 1);
  int32_t count = 1;
  try {
    size_t used = 0;
    const int32_t v = std::stoi(countText, &used);
    if (used == countText.size()) count = v;
  } catch (...) {
    count = 1;  // not a number
  }
  Stream.Seek(Handle.PagesLinePos, vcl::soBeginning);
  WriteAnsiLine(Stream, PagesLine(count + 1));
  Stream.Seek(Handle.EndPos, vcl::soBeginning);
  WritePSPageBody(Stream, Bitmap, IOParams, Progress, count + 1, IOParams.PS_PaperWidth(),
                  IOParams.PS_PaperHeight());
  Handle.EndPos = Int64ToInt32Checked(Stream.Position());
}

void EndPSDocument(std::unique_ptr<TPSDocumentHandle>& Handle, vcl::TStream& Stream) {
  if (!Handle) return;
  Stream.Seek(Handle->EndPos, vcl::soBeginning);
  WriteAnsiLine(Stream, "%%Trailer");
  WriteAnsiLine(Stream, "%%EOF");
  Handle.reset();
}

void WritePSStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  auto handle = BeginPSDocument(Stream, IOParams);
  AddPSPage(*handle, Stream, Bitmap, IOParams, Progress);
  EndPSDocument(handle, Stream);
}

void WritePSPageBody(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     int32_t PageNumber, int32_t PaperWidth, int32_t PaperHeight) {
  const int32_t w = Bitmap->Width(), h = Bitmap->Height();
  const bool grey = Bitmap->PixelFormat() == bl1g;
  TIOPSCompression compression = IOParams.PS_Compression();
  // A bilevel page has no DCT road; G3 two-dimensional keeps it printable.
  if (grey && compression == ioPS_JPEG) compression = ioPS_G3FAX2D;
  IOParams.SetBitsPerSample(grey ? 1 : 8);
  IOParams.SetSamplesPerPixel(grey ? 1 : 3);

  const std::string page = std::to_string(PageNumber);
  WriteAnsiLine(Stream, "%%Page: " + page + " " + page);
  WriteAnsiLine(Stream, "0 " + std::to_string(PaperHeight) + " translate");
  int32_t fitW = w, fitH = h;
  FitSizeKeepAspect(w, h, PaperWidth, PaperHeight, fitW, fitH);
  WriteAnsiLine(Stream, std::to_string(fitW) + " -" + std::to_string(fitH) + " scale");
  const std::string ws = std::to_string(w), hs = std::to_string(h);
  WriteAnsiLine(Stream, ws + " " + hs + " " + (grey ? "1" : "8"));
  WriteAnsiLine(Stream, "[ " + ws + " 0 0 " + hs + " 0 0 ]");

  Progress.per1 = h > 0 ? 100.0 / h : 0;
  TPageText data;
  int32_t jpegComponents = 3;
  if (grey) {
    if (compression == ioPS_RLE)
      EncodeGreyRLE(data, *Bitmap, Progress);
    else
      EncodeGreyCCITT(data, *Bitmap, Progress, compression == ioPS_G4FAX);
  } else if (compression == ioPS_JPEG) {
    vcl::TMemoryStream jpeg;
    {
      TJPEGColorSpaceGuard guard(IOParams);
      if (IOParams.JPEG_ColorSpace() == ioJPEG_GRAYLEV) jpegComponents = 1;
      WriteJPEGStream(jpeg, Bitmap, IOParams, Progress);
    }
    AddASCII85Section(data, static_cast<const uint8_t*>(jpeg.Memory()), Int64ToInt32Checked(jpeg.Size()));
  } else {
    EncodeRGBRows(data, *Bitmap, Progress);
  }

  std::string op;
  if (grey) {
    const std::string ccittTail = ws + " /Rows " + hs +
                                  " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false"
                                  " >> /CCITTFaxDecode filter";
    if (compression == ioPS_RLE)
      WriteAnsiLine(Stream, "currentfile /ASCII85Decode filter /RunLengthDecode filter");
    else if (compression == ioPS_G4FAX)
      WriteAnsiLine(Stream, "currentfile /ASCII85Decode filter << /K -1 /BlackIs1 true /Columns " + ccittTail);
    else
      WriteAnsiLine(Stream, "currentfile /ASCII85Decode filter << /K 1 /BlackIs1 true /Columns " + ccittTail);
    op = "image";
  } else if (compression == ioPS_JPEG) {
    WriteAnsiLine(Stream, "currentfile /ASCII85Decode filter << >> /DCTDecode filter");
    WriteAnsiLine(Stream, jpegComponents == 1 ? "false 1" : "false 3");
    op = "colorimage";
  } else {
    for (const char* s : {"rstr", "gstr", "bstr"}) WriteAnsiLine(Stream, std::string("/") + s + " " + ws + " string def");
    for (const char* s : {"rstr", "gstr", "bstr"})
      WriteAnsiLine(Stream, std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + s +
                                " readstring pop}");
    WriteAnsiLine(Stream, "true 3");
    op = "colorimage";
  }
  // The count covers every byte between this line and %%EndData: the
  // operator line and the data with its line breaks and end markers.
  const int64_t counted = int64_t(op.size()) + 2 + data.Size();
  WriteAnsiLine(Stream, "%%BeginData:      " + std::to_string(counted) + " ASCII Bytes");
  WriteAnsiLine(Stream, op);
  if (data.Size() > 0) {
    if (Progress.OnProgress) {
      // Listeners follow the copy as they follow any other.
      TBLMemStream text(data.Data(), data.Size());
      CopyStreamWithProgress(Stream, text, Progress.Sender, Progress.OnProgress, data.Size());
    } else {
      Stream.WriteBuffer(data.Data(), data.Size());
    }
  }
  WriteAnsiLine(Stream, "%%EndData");
  WriteAnsiLine(Stream, "showpage");
}

}  // namespace bl
