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
#include "foundation/upward_routes.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "io/upward_routes.h"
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

std::unique_ptr<TPelmoraIO> LoaderFor(TBLBitmap* Bitmap, TIOParams* IOParams, bool WicFastLoading) {
  std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(Bitmap);
  io->SetAutoAdjustDPI(AutoAdjustDPISetting());
  if (IOParams != nullptr) io->Params().Assign(IOParams);
  if (WicFastLoading) io->SetWicFastLoading(Bitmap->WicFastLoading());
  io->SetOnProgress(Bitmap->OnProgress());
  return io;
}

}  // namespace

// The bodies of the bitmap's members of the same names (bitmap/bitmap_io.cpp
// calls them through the upward routes); a friend of the bitmap, as they
// keep its file name and type.
struct TBLBitmapIO {
  // One load by a temporary component on B: B keeps the type found and
  // tells its owner and listeners once the component is gone; the
  // caller's parameters get the component's.
  template <typename LoadFn>
  static bool Load(TBLBitmap& B, TIOParams* IOParams, bool WicFastLoading, LoadFn Run) {
    if (B.PixelFormat() == blNull) B.fPixelFormat = bl24RGB;
    bool ok = false;
    {
      std::unique_ptr<TPelmoraIO> io = LoaderFor(&B, IOParams, WicFastLoading);
      Run(*io);
      B.fFileType = io->Params().FileType();
      if (IOParams != nullptr) IOParams->Assign(&io->Params());
      ok = !io->Aborting();
    }
    B.UpdateOwner(blurIO);
    if (B.fOnChanged) B.fOnChanged(&B);
    return ok;
  }

  static bool ReadFile(TBLBitmap& B, const std::string& FileName, TIOParams* IOParams, bool bCheckUnknown) {
    return Load(B, IOParams, true, [&](TPelmoraIO& io) {
      io.LoadFromFile(FileName, bCheckUnknown);
      B.fFilename = FileName;
    });
  }

  static bool ReadStream(TBLBitmap& B, vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
    return Load(B, IOParams, true, [&](TPelmoraIO& io) {
      if (B.fIsResource) io.Params().SetIsResource(true);
      io.LoadFromStream(Stream, FileType);
      if (B.fIsResource) io.Params().SetIsResource(false);
    });
  }

  static bool ReadBuffer(TBLBitmap& B, const void* Buffer, int32_t BufferSize, TIOFileType FileType,
                         TIOParams* IOParams) {
    return Load(B, IOParams, false, [&](TPelmoraIO& io) { io.LoadFromBuffer(Buffer, BufferSize, FileType); });
  }

  static bool LoadFromResource(TBLBitmap& B, const std::string& ModulePath, const std::string& ResName,
                               const std::string& ResType, TIOFileType Format) {
    // The resource's bytes stay in the extractor while the stream reads them;
    // a missing file or resource loads nothing.
    TBLResourceExtractor extractor(ModulePath);
    int32_t length = 0;
    const uint8_t* data = extractor.GetBuffer(ResType, ResName, length);
    if (data == nullptr) return false;
    TBLMemStream stream(data, length);
    B.fIsResource = true;
    try {
      const bool ok = B.Read(stream, Format, nullptr);
      B.fIsResource = false;
      return ok;
    } catch (...) {
      B.fIsResource = false;
      throw;
    }
  }

  // A component that saves B with the caller's parameters, else with B's
  // own pixel format.
  static std::unique_ptr<TPelmoraIO> SaverFor(TBLBitmap& B, TIOParams* IOParams) {
    std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&B);
    if (IOParams != nullptr)
      io->Params().Assign(IOParams);
    else
      io->Params().AssignPixelFormat(B.PixelFormat());
    io->SetOnProgress(B.fOnProgress);
    return io;
  }

  static bool WriteFile(TBLBitmap& B, const std::string& FileName, TIOFileType FileType, TIOParams* IOParams) {
    std::unique_ptr<TPelmoraIO> io = SaverFor(B, IOParams);
    io->SaveToFile(FileName, FileType);
    B.fFilename = FileName;
    B.fFileType = io->Params().FileType();
    return !io->Aborting();
  }

  static bool WriteStream(TBLBitmap& B, vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
    std::unique_ptr<TPelmoraIO> io = SaverFor(B, IOParams);
    io->SaveToStream(Stream, FileType);
    return !io->Aborting();
  }

  static std::string GetAsBase64(TBLBitmap& B) {
    TIOFileType type = B.fFileType;
    if (FindFileFormatInfo(type) == nullptr) type = iftJPEG;
    vcl::TMemoryStream text;
    {
      std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&B);
      io->Params().AssignPixelFormat(B.PixelFormat());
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
    return TBLBitmap::Base64ImageText(type, encoded);
  }

  static void SetAsBase64(TBLBitmap& B, const std::string& Value) {
    bool ok = true;
    if (!Value.empty()) {
      vcl::TMemoryStream text;
      text.WriteBuffer(Value.data(), static_cast<int64_t>(Value.size()));
      text.SetPosition(0);
      std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&B);
      // The "image/<extension>;base64," in front is skipped by the decoder.
      ok = io->LoadFromText(text, bltfBase64);
      if (ok) B.fFileType = io->Params().FileType();
    }
    B.UpdateOwner(blurIO);
    if (!ok) throw EBLException(ErrorCodeToMessage(0, 0));
  }

  static bool AssignIconImage(TBLBitmap& B, vcl::TIcon& Icon) { return IconHandleToBitmap(Icon.Handle(), &B, 0); }
};

void FillBitmapIORoutes(TBLUpwardRoutes& Routes) {
  Routes.ReadFile = TBLBitmapIO::ReadFile;
  Routes.ReadStream = TBLBitmapIO::ReadStream;
  Routes.ReadBuffer = TBLBitmapIO::ReadBuffer;
  Routes.LoadFromResource = TBLBitmapIO::LoadFromResource;
  Routes.WriteFile = TBLBitmapIO::WriteFile;
  Routes.WriteStream = TBLBitmapIO::WriteStream;
  Routes.GetAsBase64 = TBLBitmapIO::GetAsBase64;
  Routes.SetAsBase64 = TBLBitmapIO::SetAsBase64;
  Routes.AssignIconImage = TBLBitmapIO::AssignIconImage;
}

}  // namespace bl
