// Where the image parameters meet the I/O component they belong to and the
// format registry, and the reads behind TIOParams::Read, which read a
// file's parameters through a component of their own. The parameters are of
// a lower floor, which reaches these through the upward routes
// (params/image_params*.cpp).
#include <string>

#include "foundation/upward_routes.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "io/upward_routes.h"
#include "params/image_params.h"

namespace bl {

namespace {

TPelmoraIO* AttachedIOOf(vcl::TObject* Object) { return dynamic_cast<TPelmoraIO*>(Object); }

TBLBitmap* BitmapOfIO(TPelmoraIO* IO) { return IO != nullptr ? IO->BLBitmap() : nullptr; }

bool RegisteredFileType(int32_t FileType, std::string& FullName, std::string& Extension) {
  const TBLFileFormatInfo* info = FindFileFormatInfo(FileType);
  if (info == nullptr) return false;
  FullName = info->FullName;
  Extension = info->SuitableExtension();
  return true;
}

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

bool ReadParamsFile(TIOParams& Params, const std::string& FileName, TIOFileType Format) {
  return ReadThroughIO(Params, [&](TPelmoraIO& io) { return io.ParamsFromFile(FileName, Format); });
}

bool ReadParamsFileByName(TIOParams& Params, const std::string& FileName, bool bUseExtension) {
  return ReadThroughIO(Params, [&](TPelmoraIO& io) { return io.ParamsFromFile(FileName, bUseExtension); });
}

bool ReadParamsStream(TIOParams& Params, vcl::TStream& Stream, TIOFileType Format) {
  return ReadThroughIO(Params, [&](TPelmoraIO& io) { return io.ParamsFromStream(Stream, Format); });
}

bool ReadParamsBuffer(TIOParams& Params, const void* Buffer, int32_t BufferSize, TIOFileType Format) {
  return ReadThroughIO(Params, [&](TPelmoraIO& io) { return io.ParamsFromBuffer(Buffer, BufferSize, Format); });
}

}  // namespace

void FillParamsIORoutes(TBLUpwardRoutes& Routes) {
  Routes.AttachedIOOf = AttachedIOOf;
  Routes.BitmapOfIO = BitmapOfIO;
  Routes.RegisteredFileType = RegisteredFileType;
  Routes.ReadParamsFile = ReadParamsFile;
  Routes.ReadParamsFileByName = ReadParamsFileByName;
  Routes.ReadParamsStream = ReadParamsStream;
  Routes.ReadParamsBuffer = ReadParamsBuffer;
}

}  // namespace bl
