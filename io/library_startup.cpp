// What this build plugs into the library's start-up and engine tables
// (foundation/initializer.h, foundation/imaging_engines.h): the format
// registry, the codecs' tables and libraries, the plug-in loaders and the
// codecs' answers. They reach every floor of the library, so they are
// defined on its top floor.
#include <string>

#include "bitmap/metafile.h"
#include "formats/codecs/ccitt.h"
#include "formats/codecs/codec_availability.h"
#include "formats/codecs/webp_library.h"
#include "formats/vector/pdf_engine.h"
#include "foundation/imaging_engines.h"
#include "foundation/initializer.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/system_info.h"
#include "foundation/upward_routes.h"
#include "io/file_formats.h"
#include "io/gdiplus_image_decoder.h"
#include "io/pelmora_io.h"
#include "io/upward_routes.h"
#include "layers/layer_file.h"
#include "platform/archive/archive.h"
#include "platform/codecplugin/bllib_raw.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/exceptions.h"

namespace bl {

namespace {

// Steps whose module is not part of this build keep their place in the
// order, so that the sequence stays the one the library is designed for
// and the module only has to fill its slot.
void NotBuiltYet() {}

// The archive reader answers the registry's archive probe and entry count,
// the video layer the media frame count; the other platform members stay
// as they are.
void InstallArchivePlatform() {
  TBLRegistryPlatform platform = RegistryPlatform();
  platform.IsArchiveStream = arc::IsArchiveStream;
  platform.ArchiveEntryCount = arc::ArchiveEntryCount;
  // Video files are counted by opening them as media files.
  platform.MediaFrameCount = ReadMediaFileFrameCount;
  SetRegistryPlatform(std::move(platform));
}

// The layer file test of the detection is the layer file's own.
void InstallLayerFilePlatform() {
  TBLRegistryPlatform platform = RegistryPlatform();
  platform.IsLayerStream = layers::IsLayerFileStream;
  SetRegistryPlatform(std::move(platform));
}

void InitializeBitmapsUnit() {
  RegisterInternalFileFormats();
  InstallArchivePlatform();
  InstallLayerFilePlatform();
  // The drawing interface's bitmaps from files and streams load with the
  // library's own readers.
  InstallGdiplusImageDecoder();
  // The rendering log starts closed.
  SetPrintLogFile("");
}

void FinalizeBitmapsUnit() {
  FreeFileFormatRegistry();
  SetPrintLogFile("");
}

// ---- Start-up and shut-down steps -----------------------------------------------

TBLStaticHooks StaticHooksOfThisBuild() {
  TBLStaticHooks h;
  h.Startup = {
      {"CreateGlobalSettings", CreateGlobalSettings},
      // The drawing-canvas binding's handle, load count and lock.
      {"InitGdiPlusUnit", InitGdiPlusUnit},
      {"InitializeDefsUnit", InitializeDefsUnit},
      {"InitializeUtilsUnit", InitializeUtilsUnit},
      {"InitializeIOUnit", InitializeIOUnit},
      {"InitializeBitmapsUnit", InitializeBitmapsUnit},
      // Download library handle and OLE: Linux has neither to set up.
      {"InitializeSystemFunctions", NotBuiltYet},
      // The 1-bit to 24-bit expansion table of the pixel-format
      // conversions, and the image-processing module's start-up.
      {"BuildBitExpansionTable", NotBuiltYet},
      {"InitializeViewUnit", NotBuiltYet},
      {"InitCCITTDecodeTrees", InitCCITTDecodeTrees},
      {"LoadGestureFunctions", LoadGestureFunctions},
  };
  h.Shutdown = {
      {"UnloadGestureFunctions", UnloadGestureFunctions},
      {"FreeCCITTDecodeTrees", FreeCCITTDecodeTrees},
      {"FinalizeViewUnit", NotBuiltYet},
      {"FinalizeProcessingUnit", NotBuiltYet},
      {"FinalizeIOUnit", FinalizeIOUnit},
      {"FinalizeSystemFunctions", NotBuiltYet},
      {"FinalizeBitmapsUnit", FinalizeBitmapsUnit},
      {"FinalizeUtilsUnit", FinalizeUtilsUnit},
      {"FinalizeDefsUnit", FinalizeDefsUnit},
      {"FinalizeGdiPlusUnit", FinalizeGdiPlusUnit},
      // Vision, codec, ImageMagick and language plug-ins: none of them
      // loads on Linux, so there is nothing to unload.
      {"UnloadPlugIns", NotBuiltYet},
      {"UnloadWebPLibrary", UnloadWebPLibrary},
      {"FreeGlobalSettings", FreeGlobalSettings},
  };
  return h;
}

// ---- Engine services ------------------------------------------------------------

TBLImagingServices ImagingServicesOfThisBuild() {
  TBLImagingServices s;
  s.Loaders[blpiBLLib] = {BLLibAvailable, nullptr};
  s.Loaders[blpiZUZevare] = {ZUZevareAvailable, nullptr};
  s.Loaders[blpiLanguages] = {LanguageLibraryAvailable, nullptr};
  s.Loaders[blpiPDFium] = {LoadPDFEngine, [] { return pdf::PDFEngineVersion(); }};
  s.Loaders[blpiImageMagick] = {ImageMagickAvailable, nullptr};
  s.Loaders[blpiSevenZip] = {SevenZipAvailable, [] {
                               std::string version;
                               return arc::ArchiveLibraryReads7z(&version) ? version : std::string();
                             }};
  s.Loaders[blpiWebP] = {WebPAvailable, [] {
                           try {
                             return WebPLibraryLoaded() ? WebPDecoderVersionText() : std::string();
                           } catch (const vcl::Exception&) {
                             return std::string();  // unloaded meanwhile
                           }
                         }};
  s.NativeJPEGAvailable = NativeJPEGAvailable;
  s.NativePNGAvailable = NativePNGAvailable;
  s.NativeJ2000Available = NativeJ2000Available;
  s.HasFileFormatRow = [](int32_t FileType) { return FindFileFormatInfo(FileType) != nullptr; };
  s.HasVCLGraphicForFileType = HasVCLGraphicForFileType;
  s.RawProcessorAvailable = codecplugin::RawProcessorAvailable;
  return s;
}

}  // namespace

// DefaultStaticHooks and DefaultImagingServices of foundation/ are these.
void FillStartupRoutes(TBLUpwardRoutes& Routes) {
  Routes.StaticHooks = StaticHooksOfThisBuild;
  Routes.ImagingServices = ImagingServicesOfThisBuild;
}

}  // namespace bl
