#include "io/format_detection.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "foundation/file_kind.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "io/format_table.h"
#include "params/buffered_streams.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

// Bytes 8 to 11 of a RIFF file name its form.
bool IsRIFFForm(vcl::TStream& Stream, const char* Form) {
  TStreamPositionGuard guard(Stream);
  uint8_t b[12];
  if (!ReadExact(Stream, b, 12)) return false;
  return std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, Form, 4) == 0;
}

// The first Count bytes as text up to the first zero byte among them.
std::string LeadingText(const uint8_t* Data, int64_t Got, int Count) {
  std::string r;
  for (int i = 0; i < Count && i < Got && Data[i] != 0; ++i) r += static_cast<char>(Data[i]);
  return r;
}

}  // namespace

// ---- Probes of the detector ---------------------------------------------------

bool IsAVIStream(vcl::TStream& Stream) { return IsRIFFForm(Stream, "AVI "); }

bool IsWebPStream(vcl::TStream& Stream) { return IsRIFFForm(Stream, "WEBP"); }

bool IsSVGStream(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  char b[500];
  const int64_t got = Stream.Read(b, 500);
  return got >= 4 && std::string_view(b, static_cast<size_t>(got)).find("<svg") != std::string_view::npos;
}

bool IsCameraRaw(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  if (Stream.Size() - guard.Start() <= 16) return false;
  uint8_t b[16];
  if (!ReadExact(Stream, b, 16)) return false;
  const bool order = (b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M');
  auto pair = [&](char x, char y) { return b[2] == x && b[3] == y; };
  if (order && (pair('R', 'O') || pair('O', 'R') || pair('R', 'S'))) return true;
  if (std::memcmp(b, "FUJIFILM", 8) == 0) return true;
  if (std::memcmp(b + 1, "MRM", 3) == 0) return true;
  if (order && b[8] == 'C' && b[9] == 'R') return true;
  if (order && b[6] == 'H' && b[11] == 'C' && b[12] == 'D' && b[13] == 'R') return true;
  return false;
}

bool IsVectorObjectsStream(vcl::TStream& Stream) {
  if (!RegistryPlatform().VectorObjectsHook) return false;
  TStreamPositionGuard guard(Stream);
  uint8_t b[4];
  if (!ReadExact(Stream, b, 4)) return false;
  return b[0] == 'B' && b[1] == 'L' && b[2] == 'V' && b[3] >= '1' && b[3] <= 'W';
}

bool IsVectorAdvancedStream(vcl::TStream& Stream) {
  const TBLRegistryPlatform& platform = RegistryPlatform();
  if (!platform.VectorObjectsHook || !platform.IsLayerStream) return false;
  TStreamPositionGuard guard(Stream);
  uint8_t b[4];
  if (!ReadExact(Stream, b, 4)) return false;
  const int64_t offset = GetLE32(b);
  if (offset > Stream.Size()) return false;
  if (!platform.IsLayerStream(Stream)) return false;
  if (Stream.Seek(offset, vcl::soBeginning) != offset) return false;
  return IsVectorObjectsStream(Stream);
}

// ---- The detector -----------------------------------------------------------

TIOFileType DetectStreamFileType(vcl::TStream& Stream) {
  int64_t start = 0;
  try {
    start = Stream.Position();
  } catch (...) {
    return 0;
  }
  // Each probe runs from the saved position and is put back there; a probe
  // that raises counts as no match, so one bad probe cannot hide the rest.
  auto probe = [&](const std::function<bool()>& Test) {
    bool r = false;
    try {
      Stream.SetPosition(start);
      r = Test();
    } catch (...) {
      r = false;
    }
    try {
      Stream.SetPosition(start);
    } catch (...) {
    }
    return r;
  };

  int64_t size = 0;  // 64 bits: files of 2 GiB and more are probed too
  uint8_t head[128] = {};
  int64_t got = 0;
  try {
    size = Stream.Size();
    got = Stream.Read(head, sizeof head);
  } catch (...) {
  }
  try {
    Stream.SetPosition(start);
  } catch (...) {
  }

  const std::string text5 = LeadingText(head, got, 5);
  // 1-6: the component's stream headers, GIF and PCX.
  if (size > 12 && got >= 12 && text5 == "JFIF") return iftJPEG;
  if (size > 13 && got >= 3 && std::memcmp(head, "GIF", 3) == 0) return iftGIF;
  if (size > 12 && text5 == "PCX2") return iftPCX;
  if (size > 4 && LeadingText(head, got, 4) == "PCX") return iftPCX;
  if (size > 128 && got >= 2 && head[0] == 0x0A && head[1] <= 5) return iftPCX;
  if (size > 12 && text5 == "TIFF") return iftTIFF;
  // 7-26: the formats with firm signatures, in the rows' order.
  const auto probeRow = [&](TIOFileType Type) {
    const TFormatRow* row = FindFormatRow(Type);
    TIOFileType found = iftNone;
    if (row != nullptr && row->Probe != nullptr) probe([&] { return (found = row->Probe(Stream)) != iftNone; });
    return found;
  };
  for (TIOFileType type : FirmProbeOrder())
    if (const TIOFileType found = probeRow(type)) return found;
  // 27: the registry rows' own probes, in registry order.
  if (TBLGlobalSettings* settings = BLGlobalSettings(); settings != nullptr && settings->FileFormats() != nullptr) {
    const TBLFileFormatList& rows = *settings->FileFormats();
    for (size_t i = 0; i < rows.size(); ++i) {
      const TBLFileFormatInfo& row = *rows[i];
      if (row.TryFunction && probe([&] { return row.TryFunction(Stream, row.FileType); })) return row.FileType;
    }
  }
  // 28-35: engines, plug-ins, the imaging component and the archive layer.
  for (TIOFileType type : LateProbeOrder())
    if (const TIOFileType found = probeRow(type)) return found;
  return 0;
}

namespace {

// Content and extension reconciled by Mode (see DetectFileType).
TIOFileType TypeOfContentAndName(TIOFileType content, const std::string& FileName, int32_t Mode) {
  const std::string ext = vcl::LowerCase(vcl::ExtractFileExt(FileName));
  const TBLFileFormatInfo* row = FindFileFormatInfoByExt(ext);
  if (row != nullptr && row->FileType == iftRAW && content == iftTIFF) return iftRAW;
  if (row != nullptr && row->FileType == iftRAW && content == iftWIC && Mode != 0) return iftRAW;
  if (row != nullptr && !row->InternalFormat) return row->FileType;
  switch (Mode) {
    case 0: return content;
    case 1:
      if (content == 0) return 0;
      if (row != nullptr) {
        // Icons and cursors share one layout.
        if (content == iftICO || content == iftCUR) return row->FileType;
        return content == row->FileType ? content : 0;
      }
      return content == iftAVI && ext == ".avi" ? iftAVI : 0;
    case 2: return content != 0 ? content : (row != nullptr ? row->FileType : 0);
    default: return content;
  }
}

}  // namespace

TIOFileType DetectFileType(const std::string& FileName, int32_t Mode) {
  // A pipe would hold the probe in its open, a device feed it forever.
  if (FileName.empty() || !vcl::FileExists(FileName) || IsPipeOrDevice(FileName)) return 0;
  TIOFileType content = 0;
  try {
    vcl::TFileStream fs(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    // The probes read in many small pieces; the shell asks on every
    // selection change.
    TBLBufferedReadStream buffered(fs, 8192);
    content = DetectStreamFileType(buffered);
  } catch (...) {
    content = 0;  // unreadable: the extension decides alone
  }
  return TypeOfContentAndName(content, FileName, Mode);
}

TIOFileType DetectFileType(const std::string& FileName, vcl::TStream& Stream, int32_t Mode) {
  return TypeOfContentAndName(DetectStreamFileType(Stream), FileName, Mode);
}


}  // namespace bl
