// The bitmap's load and save shortcuts: each runs a temporary I/O component
// on the bitmap (the dispatcher's service offered on the bitmap), and the
// Base64 text forms, and icons read with the icon reader.
#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "formats/raster/ico.h"
#include "foundation/resource_extractor.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/graphics/pictures.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

bool AutoAdjustDPISetting() {
  const TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->AutoAdjustDPI();
}

std::unique_ptr<TPelmoraIO> LoaderFor(TBLBitmap* Bitmap, TIOParams* IOParams) {
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(Bitmap);
  io->SetAutoAdjustDPI(AutoAdjustDPISetting());
  if (IOParams != nullptr) io->Params().Assign(IOParams);
  io->SetWicFastLoading(Bitmap->WicFastLoading());
  io->SetOnProgress(Bitmap->OnProgress());
  return io;
}

}  // namespace

bool TBLBitmap::Read(const std::string& FileName, TIOParams* IOParams, bool bCheckUnknown) {
  if (PixelFormat() == blNull) fPixelFormat = bl24RGB;
  bool ok = false;
  {
    std::unique_ptr<TPelmoraIO> io = LoaderFor(this, IOParams);
    io->LoadFromFile(FileName, bCheckUnknown);
    fFilename = FileName;
    fFileType = io->Params().FileType();
    if (IOParams != nullptr) IOParams->Assign(&io->Params());
    ok = !io->Aborting();
  }
  UpdateOwner(blurIO);
  if (fOnChanged) fOnChanged(this);
  return ok;
}

bool TBLBitmap::Read(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  if (PixelFormat() == blNull) fPixelFormat = bl24RGB;
  bool ok = false;
  {
    std::unique_ptr<TPelmoraIO> io = LoaderFor(this, IOParams);
    if (fIsResource) io->Params().SetIsResource(true);
    io->LoadFromStream(Stream, FileType);
    if (fIsResource) io->Params().SetIsResource(false);
    fFileType = io->Params().FileType();
    if (IOParams != nullptr) IOParams->Assign(&io->Params());
    ok = !io->Aborting();
  }
  UpdateOwner(blurIO);
  if (fOnChanged) fOnChanged(this);
  return ok;
}

bool TBLBitmap::Read(const void* Buffer, int32_t BufferSize, TIOFileType FileType, TIOParams* IOParams) {
  if (PixelFormat() == blNull) fPixelFormat = bl24RGB;
  bool ok = false;
  {
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(this);
    io->SetAutoAdjustDPI(AutoAdjustDPISetting());
    if (IOParams != nullptr) io->Params().Assign(IOParams);
    io->SetOnProgress(fOnProgress);
    io->LoadFromBuffer(Buffer, BufferSize, FileType);
    fFileType = io->Params().FileType();
    if (IOParams != nullptr) IOParams->Assign(&io->Params());
    ok = !io->Aborting();
  }
  UpdateOwner(blurIO);
  if (fOnChanged) fOnChanged(this);
  return ok;
}

bool TBLBitmap::LoadFromResource(const std::string& ModulePath, const std::string& ResName,
                                 const std::string& ResType, TIOFileType Format) {
  // The resource's bytes stay in the extractor while the stream reads them;
  // a missing file or resource loads nothing.
  TBLResourceExtractor extractor(ModulePath);
  int32_t length = 0;
  const uint8_t* data = extractor.GetBuffer(ResType, ResName, length);
  if (data == nullptr) return false;
  TBLMemStream stream(data, length);
  fIsResource = true;
  try {
    const bool ok = Read(stream, Format, nullptr);
    fIsResource = false;
    return ok;
  } catch (...) {
    fIsResource = false;
    throw;
  }
}

bool TBLBitmap::LoadFromResource(const std::string& ModulePath, int32_t ResID, const std::string& ResType,
                                 TIOFileType Format) {
  return LoadFromResource(ModulePath, "INTRESOURCE:" + std::to_string(ResID), ResType, Format);
}

bool TBLBitmap::Write(const std::string& FileName, TIOFileType FileType, TIOParams* IOParams) {
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(this);
  if (IOParams != nullptr)
    io->Params().Assign(IOParams);
  else
    io->Params().AssignPixelFormat(PixelFormat());
  io->SetOnProgress(fOnProgress);
  io->SaveToFile(FileName, FileType);
  fFilename = FileName;
  fFileType = io->Params().FileType();
  return !io->Aborting();
}

bool TBLBitmap::Write(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(this);
  if (IOParams != nullptr)
    io->Params().Assign(IOParams);
  else
    io->Params().AssignPixelFormat(PixelFormat());
  io->SetOnProgress(fOnProgress);
  io->SaveToStream(Stream, FileType);
  return !io->Aborting();
}

std::string TBLBitmap::Base64ImageText(TIOFileType FileType, const std::string& Base64) {
  if (Base64.empty()) return std::string();
  TBLFileFormatInfo* info = FindFileFormatInfo(FileType);
  if (info == nullptr) info = FindFileFormatInfo(iftJPEG);
  const std::string extension = info != nullptr ? info->SuitableExtension() : std::string("jpeg");
  std::string text = Base64;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return vcl::Format("image/%s;base64,%s", {extension, text});
}

std::string TBLBitmap::GetAsBase64() {
  TIOFileType type = fFileType;
  if (FindFileFormatInfo(type) == nullptr) type = iftJPEG;
  vcl::TMemoryStream text;
  {
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(this);
    io->Params().AssignPixelFormat(PixelFormat());
    io->SaveToText(text, type, bltfBase64);
    // A save that failed half-way leaves a damaged image: no text of it.
    if (io->Aborting()) return std::string();
  }
  std::string encoded;
  encoded.reserve(static_cast<size_t>(text.Size()));
  const auto* chars = static_cast<const char*>(text.Memory());
  // A data URI carries its Base64 in one piece: the text form's line
  // breaks are left out.
  for (int64_t i = 0; i < text.Size(); ++i)
    if (chars[i] != '\r' && chars[i] != '\n') encoded.push_back(chars[i]);
  return Base64ImageText(type, encoded);
}

void TBLBitmap::SetAsBase64(const std::string& Value) {
  bool ok = true;
  if (!Value.empty()) {
    vcl::TMemoryStream text;
    text.WriteBuffer(Value.data(), static_cast<int64_t>(Value.size()));
    text.SetPosition(0);
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(this);
    // The "image/<extension>;base64," in front is skipped by the decoder.
    ok = io->LoadFromText(text, bltfBase64);
    if (ok) fFileType = io->Params().FileType();
  }
  UpdateOwner(blurIO);
  if (!ok) throw EBLException(ErrorCodeToMessage(0, 0));
}

bool TBLBitmap::AssignIconImage(vcl::TIcon& Icon) { return IconHandleToBitmap(Icon.Handle(), this, 0); }

}  // namespace bl
