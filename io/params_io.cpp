// Where the image parameters meet the I/O component they belong to and the
// format registry, and TIOParams::Read, which reads a file's parameters
// through a component of its own. The parameters are of a lower floor, so these are defined here.
#include <string>

#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "params/image_params_internal.h"

namespace bl::params_internal {

TPelmoraIO* AttachedIOOf(vcl::TObject* Object) { return dynamic_cast<TPelmoraIO*>(Object); }

TBLBitmap* BitmapOfIO(TPelmoraIO* IO) { return IO != nullptr ? IO->BLBitmap() : nullptr; }

bool RegisteredFileType(int32_t FileType, std::string& FullName, std::string& Extension) {
  const TBLFileFormatInfo* info = FindFileFormatInfo(FileType);
  if (info == nullptr) return false;
  FullName = info->FullName;
  Extension = info->SuitableExtension();
  return true;
}

}  // namespace bl::params_internal

namespace bl {

namespace {

// Lends these parameters to a temporary component for one read and takes
// them back whatever came of it, a passing exception included.
template <typename ReadFn>
bool ReadThroughIO(TIOParams& Params, ReadFn Read) {
  TPelmoraIO io(nullptr);
  io.Params().Assign(&Params);
  bool result = false;
  try {
    result = Read(io);
  } catch (...) {
    Params.Assign(&io.Params());
    throw;
  }
  Params.Assign(&io.Params());
  return result;
}

}  // namespace

bool TIOParams::Read(const std::string& FileName, TIOFileType Format) {
  return ReadThroughIO(*this, [&](TPelmoraIO& io) { return io.ParamsFromFile(FileName, Format); });
}

bool TIOParams::Read(const std::string& FileName, bool bUseExtension) {
  return ReadThroughIO(*this, [&](TPelmoraIO& io) { return io.ParamsFromFile(FileName, bUseExtension); });
}

bool TIOParams::Read(vcl::TStream& Stream, TIOFileType Format) {
  return ReadThroughIO(*this, [&](TPelmoraIO& io) { return io.ParamsFromStream(Stream, Format); });
}

bool TIOParams::Read(const void* Buffer, int32_t BufferSize, TIOFileType Format) {
  return ReadThroughIO(*this, [&](TPelmoraIO& io) { return io.ParamsFromBuffer(Buffer, BufferSize, Format); });
}

}  // namespace bl
