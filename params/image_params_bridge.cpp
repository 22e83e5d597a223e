// Where the image parameters meet the bitmap and ICC classes.
#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "params/image_params_internal.h"
#include "io/pelmora_io.h"

namespace bl::params_internal {

TBLBitmap* AttachedBitmapOf(vcl::TObject* Object) { return dynamic_cast<TBLBitmap*>(Object); }

TPelmoraIO* AttachedIOOf(vcl::TObject* Object) { return dynamic_cast<TPelmoraIO*>(Object); }

TBLBitmap* BitmapOfIO(TPelmoraIO* IO) { return IO != nullptr ? IO->BLBitmap() : nullptr; }

void BitmapSize(TBLBitmap& Bitmap, int32_t& Width, int32_t& Height) {
  Width = Bitmap.Width();
  Height = Bitmap.Height();
}

bool ProfileHasData(const TBLICC* Profile) { return Profile != nullptr && Profile->RawLength() > 0; }

void AssignProfile(TBLICCPtr& Dest, const TBLICC* Source) {
  if (Source == nullptr) {
    Dest.reset();
    return;
  }
  if (!Dest) Dest.reset(new TBLICC());
  Dest->Assign(Source);
}

TBLICCPtr NewProfile(bool BuiltInSRGB) {
  TBLICCPtr profile(new TBLICC());
  if (BuiltInSRGB) profile->Assign_sRGBProfile();
  return profile;
}

}  // namespace bl::params_internal

namespace bl {

// ---- Reading parameters through a component of its own -------------------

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
