/*
 * Holds one constant table that ties a format number to its probe, extensions, load, save,
 * parameter and frame-count routines and dialog entries, together with the adapters that bring
 * those routines to common signatures. The detector walks the two probe lists and reaches each
 * type's probe through FindFormatRow; the extension look-ups and both dialog lists are worked out
 * from the same rows. The rows do not change at run time, so what can change, such as settings and
 * platform hooks, is asked inside the probes and counters when they are called. Loaders answer
 * with a bool, while parameter readers return nothing and show failure through the Aborting flag
 * of Progress. Order carries meaning: row order settles which format an extension belongs to, and
 * probe order settles which of two matching formats wins.
 */
#include "io/format_table.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>

#include "bitmap/bitmap.h"
#include "bitmap/metafile_signatures.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg2000.h"
#include "formats/codecs/png.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/webp.h"
#include "formats/codecs/wic.h"
#include "formats/raster/bmp.h"
#include "formats/raster/camera_raw.h"
#include "formats/raster/dicom.h"
#include "formats/raster/gif.h"
#include "formats/raster/ico.h"
#include "formats/raster/pcx.h"
#include "formats/raster/pnm.h"
#include "formats/raster/psd.h"
#include "formats/raster/raw_pixels.h"
#include "formats/raster/tga.h"
#include "formats/vector/pdf.h"
#include "foundation/defs.h"
#include "foundation/files.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/format_detection.h"
#include "io/metafile_params.h"
#include "io/params_reader.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "io/pelmora_mio.h"
#include "io/video_params.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

namespace bl {

// The multi-image component's video road is its own; the table reaches it
// through this friend.
struct TFormatTableAccess {
  // Friendship is granted to this struct and not to the free functions around it, so
  // MultiLoadVideo has to make its call through here.
  static bool LoadVideoFrames(TPelmoraMIO& MIO, const std::string& FileName, TIOFileType Type) {
    return MIO.LoadVideoFrames(FileName, Type);
  }
};

namespace {

// ---- Adapters from the per-format entry points to the row's signatures ----

template <bool (TPelmoraIO::*Load)(const std::string&)>
bool FileLoader(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  // The member to call is a template argument, so each instantiation is a plain function whose
  // address a row can hold. The type argument is dropped, since the chosen member already stands
  // for one format.
  return (IO.*Load)(FileName);
}
// The pointer type accepts a member that takes a stream and nothing else. Default arguments are
// not part of a member pointer's type, so an entry point with further parameters does not fit even
// when they have defaults; it needs a written-out adapter such as LoadStreamBLN.
template <bool (TPelmoraIO::*Load)(vcl::TStream&)>
bool StreamLoader(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) {
  return (IO.*Load)(Stream);
}
// A saver returns nothing, so a failed save can reach the caller only through an exception or
// through what the component records, as SaveFileVectorObjects does with IO.Fail.
template <void (TPelmoraIO::*Save)(const std::string&)>
void FileSaver(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  (IO.*Save)(FileName);
}
template <void (TPelmoraIO::*Save)(vcl::TStream&)>
void StreamSaver(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) {
  (IO.*Save)(Stream);
}
// The same shape for the multi-image component. The member's bool is handed back as it is, with no
// look at an abort flag, so a member used here has to give False for a failed load.
template <bool (TPelmoraMIO::*Load)(const std::string&)>
bool MultiFileLoader(TPelmoraMIO& MIO, const std::string& FileName, TIOFileType) {
  return (MIO.*Load)(FileName);
}
template <bool (TPelmoraMIO::*Load)(vcl::TStream&)>
bool MultiStreamLoader(TPelmoraMIO& MIO, vcl::TStream& Stream, TIOFileType) {
  return (MIO.*Load)(Stream);
}

// ---- Single-image roads with more to them than the entry point ------------------

// The size asked for when imports are scaled; the stream road does not
// look at AutoScaleImport.
struct TImportFit {
  // The two fields go together: ImportFit gives either -1 in both, for no size asked, or two sizes
  // above 0.
  int32_t Width = -1, Height = -1;
};
// Turns the load size of the parameters into a size for the importers. With 800 by 600 set and
// AutoScaleImport off, a file road (HonourAutoScale True) gets -1 by -1, while a stream road
// (False) still gets 800 by 600.
TImportFit ImportFit(TPelmoraIO& IO, bool HonourAutoScale) {
  TIOParams& p = IO.Params();
  // One unusable side drops the other as well: 800 by 0 gives -1 by -1, not a width with a free
  // height. The comparison with 0 also refuses negative sizes, so callers need no check of their
  // own.
  if ((HonourAutoScale && !p.AutoScaleImport()) || p.LoadToWidth() <= 0 || p.LoadToHeight() <= 0) return {};
  return {p.LoadToWidth(), p.LoadToHeight()};
}

// Gives clNone when there are no global settings, the same answer as settings that hold clNone, so
// the metafile loads work before the settings exist and need no null test.
TColor MetafileBackground() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->EMFBackgroundColor() : vcl::clNone;
}

bool LoadFileTIFF(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  // Here 0 still counts as success and only a negative result is a failure, unlike the GIF file
  // load below, where 0 fails.
  return IO.LoadFromFileTIFF(FileName) >= 0;
}
bool LoadStreamTIFF(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) {
  // Nothing is taken from the call itself; success is read from the component's abort state on the
  // next line. The two lines must keep this order, or the state of an earlier operation would be
  // reported.
  IO.LoadFromStreamTIFF(Stream);
  return !IO.Aborting();
}
bool LoadFileGIF(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  // Both tests are needed: a load that delivered frames and was then aborted counts as failed, and
  // so does one that ended without an abort but gave no frame.
  return IO.LoadFromFileGIF(FileName) > 0 && !IO.Aborting();
}
bool LoadStreamGIF(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) {
  // As with the TIFF stream, the outcome is read from the abort state afterwards, so this road
  // does not check a frame number as the file road does.
  IO.LoadFromStreamGIF(Stream);
  return !IO.Aborting();
}

// Serves both the WMF and the EMF row. The type argument is not used, so the import gets no hint
// which of the two the table or the detector settled on.
bool LoadFileMetafile(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  const TImportFit fit = ImportFit(IO, true);
  const TColor background = MetafileBackground();
  // Whether a background colour is set goes in as an argument of its own, just before the colour.
  // Both come from the one value read above, so they cannot disagree even if the setting changes
  // meanwhile.
  return IO.ImportMetafile(FileName, fit.Width, fit.Height, background == vcl::clNone, background, true);
}
bool LoadStreamMetafile(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) {
  // False here is the one difference from the file road: a load size in the parameters is applied
  // even while AutoScaleImport is off.
  const TImportFit fit = ImportFit(IO, false);
  const TColor background = MetafileBackground();
  return IO.ImportMetafile(Stream, fit.Width, fit.Height, background == vcl::clNone, background, true);
}

bool LoadFileSVG(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  // SVG follows the metafile rule for its size: the file road obeys AutoScaleImport, the stream
  // road below does not. Without a usable size the importer gets -1 by -1.
  const TImportFit fit = ImportFit(IO, true);
  return IO.ImportFromFileSVG(FileName, fit.Width, fit.Height, true);
}
bool LoadStreamSVG(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) {
  const TImportFit fit = ImportFit(IO, false);
  return IO.ImportFromStreamSVG(Stream, fit.Width, fit.Height, true);
}

bool LoadFilePDF(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  // ParamsPDF works out this same rule for itself. A change to the fit here has to be made there
  // too, or the size reported for a page would differ from the size it loads at.
  const TImportFit fit = ImportFit(IO, true);
  return IO.LoadFromFilePDF(FileName, fit.Width, fit.Height, std::string());
}
bool LoadStreamPDF(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) {
  const TImportFit fit = ImportFit(IO, false);
  return IO.LoadFromStreamPDF(Stream, fit.Width, fit.Height, std::string());
}

// The imaging component's own methods raise when they get no picture;
// through the dispatcher that is a failed load like any.
bool LoadFileWIC(TPelmoraIO& IO, const std::string& FileName, TIOFileType Type) {
  // The load runs inside the lambda so that an exception for a missing picture is raised within
  // NoPictureFails, which can then turn it into a False result. Type is passed on because this one
  // function serves the HDP, DDS, HEIF and WIC rows.
  return pelmora_io_internal::NoPictureFails(IO, [&] { return IO.LoadFromFileWIC(FileName, Type); });
}
bool LoadStreamWIC(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType Type) {
  return pelmora_io_internal::NoPictureFails(IO, [&] { return IO.LoadFromStreamWIC(Stream, Type); });
}
// The saves are not wrapped as the loads are, so an exception from the component goes on to the
// caller. Type has to be passed on, since several rows share the routine, the iftPlugInHEIF row
// among them.
void SaveFileWIC(TPelmoraIO& IO, const std::string& FileName, TIOFileType Type) { IO.SaveToFileWIC(FileName, Type); }
void SaveStreamWIC(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType Type) { IO.SaveToStreamWIC(Stream, Type); }

// The archive entry points take more than the file or stream, so FileLoader and StreamLoader
// cannot hold them. The extra arguments are the same on both roads, which keeps a file and a
// stream of one archive alike.
bool LoadFileZIP(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  return IO.LoadFromFileZIP(FileName, -1, std::string());
}
bool LoadStreamZIP(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) {
  return IO.LoadFromStreamZIP(Stream, -1, std::string());
}

// The four layer-file adapters exist only to supply the second argument. It is the same on the
// load and the save roads; a change to one of them should be weighed for the other three.
bool LoadFileBLN(TPelmoraIO& IO, const std::string& FileName, TIOFileType) {
  return IO.LoadFromFileBLN(FileName, false);
}
bool LoadStreamBLN(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) { return IO.LoadFromStreamBLN(Stream, false); }
void SaveFileBLN(TPelmoraIO& IO, const std::string& FileName, TIOFileType) { IO.SaveToFileBLN(FileName, false); }
void SaveStreamBLN(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType) { IO.SaveToStreamBLN(Stream, false); }

// This program installs no vector-objects hook: loads raise "unavailable"
// (with the reason recorded first), and a save, which only the GUI's
// vector-objects layer could write, fails without letting an earlier
// success stand.
[[noreturn]] void VectorObjectsUnavailable(TPelmoraIO& IO) {
  IO.Fail(blfkNotSupported, "vector objects need the vector view, which this program does not have");
  // The exception leaves through the row's loader, so a dispatcher that only tests the returned
  // bool does not see this failure; it has to let the exception pass or catch it.
  throw EBLException(ErrorCodeToMessage(12, 0));
}
// These loaders need no return statement because the called function is marked noreturn. If it
// could ever come back, control would run off the end of a bool function, which is undefined
// behaviour.
bool LoadFileVectorObjects(TPelmoraIO& IO, const std::string&, TIOFileType) { VectorObjectsUnavailable(IO); }
bool LoadStreamVectorObjects(TPelmoraIO& IO, vcl::TStream&, TIOFileType) { VectorObjectsUnavailable(IO); }
// Records the failure but does not throw, in contrast to the two loads above. The file name is not
// used, so nothing is created and an existing file of that name is not touched here.
void SaveFileVectorObjects(TPelmoraIO& IO, const std::string&, TIOFileType) {
  IO.Fail(blfkNotSupported, "vector-object files are not written by this program");
}

// Raw pixels have no branch of their own on the file roads: their row
// reads and writes them. Headerless data holds no parameters to read.
void RegistryReadBMPRAW(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress,
                        bool ParamsOnly) {
  // Answered before the stream is touched, so on a parameter request the position, the bitmap and
  // the parameters stay as they were and the abort flag is the only effect.
  if (ParamsOnly)
    SetAborting(Progress);
  else
    ReadBMPRAWStream(Stream, Bitmap, Params, Progress);
}

// ---- Several images ------------------------------------------------------------------

bool MultiLoadFilePDF(TPelmoraMIO& MIO, const std::string& FileName, TIOFileType) {
  // -1 by -1 is what ImportFit gives for no size, so the load size of the parameters is not
  // applied when several pages are loaded, whatever AutoScaleImport says. The stream road below
  // does the same.
  return MIO.LoadFromFilePDF(FileName, -1, -1, std::string());
}
bool MultiLoadStreamPDF(TPelmoraMIO& MIO, vcl::TStream& Stream, TIOFileType) {
  return MIO.LoadFromStreamPDF(Stream, -1, -1, std::string());
}
bool MultiLoadFileZIP(TPelmoraMIO& MIO, const std::string& FileName, TIOFileType) {
  return MIO.LoadFromFileZIP(FileName, std::string());
}
bool MultiLoadStreamZIP(TPelmoraMIO& MIO, vcl::TStream& Stream, TIOFileType) {
  return MIO.LoadFromStreamZIP(Stream, std::string());
}
// Media files hold many frames, as AVI files do; their registry has no row
// to count them.
bool MultiLoadVideo(TPelmoraMIO& MIO, const std::string& FileName, TIOFileType Type) {
  // Serves the WMV and MPEG rows, which is why the type must travel with the file name. The AVI
  // row does not come here; it has LoadFromFileAVI of its own.
  return TFormatTableAccess::LoadVideoFrames(MIO, FileName, Type);
}

// ---- Frame counts ------------------------------------------------------------------------

template <int32_t (*Count)(vcl::TStream&)>
int32_t FileFrames(const std::string& FileName) {
  // Turns a counter that reads a stream into one that takes a file name, the form FrameCount
  // holds. The counter is a template argument, so each row gets a separate plain function. A
  // failure value goes back unchanged, and an exception from the open is not caught here.
  return CountFramesOnFile(FileName, Count);
}
int32_t MediaFrames(const std::string& FileName) {
  // The platform is asked on each call, so a hook that is set later is used from the next count
  // on. The reference stays in use while the hook runs, which is why the platform must not be
  // replaced during a count.
  const TBLRegistryPlatform& platform = RegistryPlatform();
  return platform.MediaFrameCount ? platform.MediaFrameCount(FileName) : 1;
}
// The count comes from the frame-removal routine. Index -1 names no frame, as frames are numbered
// from 0; an index of 0 or more here would ask for a real frame to be removed from the file that
// is only being counted.
int32_t GIFFrames(const std::string& FileName) { return DeleteGIFFrame(FileName, -1, false); }
// A document the engine cannot open has no frames.
int32_t PDFPages(const std::string& FileName) { return std::max(0, CountPDFFilePages(FileName, std::string())); }
// Without the plug-in an archive counts 0 entries, where a video without a media hook counts 1
// frame. A caller can therefore not take 0 as proof of an empty archive.
int32_t ArchiveEntries(const std::string& FileName) {
  const TBLRegistryPlatform& platform = RegistryPlatform();
  return platform.ArchiveEntryCount ? platform.ArchiveEntryCount(FileName) : 0;
}

// ---- Parameter readers -----------------------------------------------------------------

// Readers in parameters-only mode hand back no alpha mask; one that did
// would be the reader's fault, and is not taken.
using MaskOut = TBLMask*;

// For readers that report by their return value. The flag belongs to the caller and may be absent,
// in which case nothing is recorded. It is only ever set, never cleared, so an abort raised
// earlier stays in force.
void SetAbortingOf(const TBLParamsReadArgs& a) {
  if (a.Progress.Aborting != nullptr) *a.Progress.Aborting = true;
}

void ParamsTIFF(const TBLParamsReadArgs& a) {
  // The reader has to be given a place for its page count. The number is dropped here; counting
  // pages is the work of the row's FrameCount.
  int32_t pages = 0;
  MaskOut mask = nullptr;
  // The reader starts at the stream's current position, so the caller must have placed it at the
  // head of the TIFF data. IgnoreAlpha is True because no mask is taken on this road.
  ReadTIFFStream(a.Bitmap, a.Stream, pages, a.Params, a.Progress, true, mask, /*TranslateBase*/ true,
                 /*IgnoreAlpha*/ true, /*IsExifThumb*/ false, /*IsEXIFData*/ false, nullptr);
}

// Two flags mark the request: the parameters-only flag that other readers have too, and
// FromParamsRead, which the GIF and Targa readers take in addition. As with TIFF, the frame count
// and the mask are local and are dropped.
void ParamsGIF(const TBLParamsReadArgs& a) {
  int32_t frames = 0;
  MaskOut mask = nullptr;
  ReadGIFStream(a.Stream, a.Bitmap, frames, true, mask, /*FromParamsRead*/ true, a.Progress, a.Params);
}

// A flag that changes in the whole-image JPEG load has to change here as well, or one file would
// show different parameters before and after it is loaded.
void ParamsJPEG(const TBLParamsReadArgs& a) {
  // The flags of the whole-image load, in parameters-only mode.
  ReadJPEGStream(a.Stream, nullptr, a.Bitmap, a.Params, a.Progress, true, /*RawColor*/ false, /*ReadMetadata*/ true,
                 /*InvertCMYK*/ false, /*ApplyICC*/ true, /*ReadICC*/ true, -1, a.Params.NativePixelFormat());
}

// With a stream of 5000 bytes standing at 200, the reader is told 4800. Passing the full 5000
// would place the end of the picture 200 bytes too far, and the palette is looked for from that
// end.
void ParamsPCX(const TBLParamsReadArgs& a) {
  // What remains from the position, as the load passes: the palette sits at its end.
  ReadPCXStream(a.Stream, a.Bitmap, a.Params, true, a.Progress, a.Stream.Size() - a.Stream.Position());
}

// NoFileHeader is False because the data is expected to begin with the "BM" file header, the same
// two bytes ProbeBMP tests. The mask is a local that is dropped, so IgnoreAlpha loses nothing
// here.
void ParamsBMP(const TBLParamsReadArgs& a) {
  MaskOut mask = nullptr;
  ReadBMPStream(a.Stream, a.Bitmap, a.Stream.Size(), a.Params, a.Progress, true, /*NoFileHeader*/ false, mask,
                /*IgnoreAlpha*/ true);
}

// Icons and cursors have separate readers although they share one layout. This one takes an extra
// number after the parameters, so the two calls cannot be swapped by changing the name alone.
void ParamsICO(const TBLParamsReadArgs& a) {
  MaskOut mask = nullptr;
  ReadICOStream(a.Stream, a.Bitmap, a.Params, 0, true, mask, a.Progress, /*LastFlag*/ true);
}

void ParamsCUR(const TBLParamsReadArgs& a) {
  MaskOut mask = nullptr;
  ReadCURStream(a.Stream, a.Bitmap, a.Params, true, mask, a.Progress, /*LastFlag*/ true);
}

// Among the parameter readers written out here, this one alone passes HeaderOnly on. The others do
// not look at it, so a caller that sets it for another format still gets the full parameter read.
void ParamsPNG(const TBLParamsReadArgs& a) {
  ReadPNGStream(a.Stream, a.Bitmap, a.Params, true, a.Progress, a.HeaderOnly);
}

void ParamsMetafile(const TBLParamsReadArgs& a) {
  // A picture without a size, or bytes that hold none, read as bad data.
  bool ok = false;
  // The reader can fail in two ways, by returning False or by raising, and both have to end in the
  // abort flag. Only exceptions derived from vcl::Exception are turned into a failure; others go
  // on to the caller.
  try {
    ok = ReadMetafileParamsStream(a.Stream, a.Params);
  } catch (const vcl::Exception&) {
    ok = false;
  }
  // Without this the caller would take the parameters as read, since the function returns nothing
  // that could tell it otherwise.
  if (!ok) SetAbortingOf(a);
}

// Works like the GIF read: parameters-only and FromParamsRead are both set, and the local mask is
// dropped. The flag stands before the mask here and Progress comes last.
void ParamsTGA(const TBLParamsReadArgs& a) {
  MaskOut mask = nullptr;
  ReadTGAStream(a.Stream, a.Bitmap, a.Params, true, mask, /*FromParamsRead*/ true, a.Progress);
}

// The readers take much the same values in different orders: this one and WBMP end with the
// parameters-only flag, while the JPEG2000, DCX and camera-raw readers put it before Progress.
// Check the order when one of these lines is copied for a new format.
void ParamsPXM(const TBLParamsReadArgs& a) { ReadPXMStream(a.Stream, a.Bitmap, a.Params, a.Progress, true); }
// Shared by the JP2 and J2K rows. No type is passed, so the reader has to tell the file format and
// the bare code stream apart from the bytes.
void ParamsJ2000(const TBLParamsReadArgs& a) { ReadJ2000Stream(a.Stream, a.Bitmap, a.Params, true, a.Progress); }
void ParamsWBMP(const TBLParamsReadArgs& a) { ReadWBMPStream(a.Stream, a.Bitmap, a.Params, a.Progress, true); }
void ParamsDCX(const TBLParamsReadArgs& a) { ReadDCXStream(a.Stream, a.Bitmap, a.Params, true, a.Progress); }
void ParamsRAW(const TBLParamsReadArgs& a) { ReadRAWStream(a.Stream, a.Bitmap, a.Params, true, a.Progress); }

void ParamsPSD(const TBLParamsReadArgs& a) {
  // This reader has no parameters-only mode: without a bitmap and layer
  // list it reads no pixels.
  ReadPSDStream(a.Stream, nullptr, a.Params, nullptr, false, a.Progress);
}

// The parameters come before the bitmap here, the reverse of the readers above it that take both.
void ParamsDICOM(const TBLParamsReadArgs& a) { ReadDICOMStream(a.Stream, a.Params, a.Bitmap, true, a.Progress); }

// For 800 by 600 with AutoScaleImport off, a caller's stream (empty FileName) is measured at that
// fit, while a named file is measured at -1 by -1. This is the outcome ImportFit gives the two
// load roads.
void ParamsPDF(const TBLParamsReadArgs& a) {
  // The size a load of the same file or stream would fit the page into:
  // the file road asks for it only with AutoScaleImport.
  const bool fit = (a.FileName.empty() || a.Params.AutoScaleImport()) && a.Params.LoadToWidth() > 0 &&
                   a.Params.LoadToHeight() > 0;
  // Any result below 1 is a failure, so 0 is refused just as a negative value is. The flag is the
  // only sign of it, because the function itself returns nothing.
  if (pelmora_io_internal::ReadPDFPageParams(a.Stream, a.FileName, std::string(), a.Params,
                                             fit ? a.Params.LoadToWidth() : -1,
                                             fit ? a.Params.LoadToHeight() : -1) < 1)
    SetAbortingOf(a);
}

void ParamsBLN(const TBLParamsReadArgs& a) {
  // The reader answers with a bool while the row's signature has no return value, so a False must
  // be turned into the flag here or it would be lost.
  if (!pelmora_io_internal::ReadLayersFileParams(a.Stream, a.Params, nullptr, nullptr)) SetAbortingOf(a);
}

void ParamsWIC(const TBLParamsReadArgs& a) {
  // A caller's stream is read whole (the layer needs to decode it), into
  // no bitmap.
  const bool fromFile = !a.FileName.empty();
  // Two arguments depend on fromFile together: a named file passes its bitmap and True, a bare
  // stream passes no bitmap and False. They have to be changed as a pair.
  if (!ReadWICStream(a.Stream, 0, fromFile ? a.Bitmap : nullptr, fromFile, a.Progress, a.Params)) SetAbortingOf(a);
}

// Takes the file name as well as the stream; for a caller's stream the name is empty. A False
// result becomes the abort flag, as for layer files.
void ParamsSVG(const TBLParamsReadArgs& a) {
  if (!pelmora_io_internal::ReadSVGParams(a.Stream, a.FileName, a.Params, a.Progress)) SetAbortingOf(a);
}

// ---- Probes of the detector ----------------------------------------------------------------

template <TIOFileType Type, bool (*Test)(vcl::TStream&)>
TIOFileType ProbeBy(vcl::TStream& Stream) {
  // Builds a row's probe from a plain yes-or-no test at compile time. Probes answer with a type
  // and not a bool because a probe may find another type than its row's, as ProbeTIFF does for
  // camera raw.
  return Test(Stream) ? Type : iftNone;
}

// A camera's TIFF-like file is camera raw; DICOM may start like TIFF.
TIOFileType ProbeTIFF(vcl::TStream& Stream) {
  // Giving iftNone does not end detection; it leaves the stream to a later probe. A DICOM file
  // that starts like TIFF is turned down here and taken by the DICOM probe two places further on;
  // a raw file turned down here can still be taken by the camera-raw probe in the late list.
  if (!IsTIFFStream(Stream) || IsRawTIFFStream(Stream) || IsDICOMStream(Stream)) return iftNone;
  // The TIFF probe can thus answer with another row's type. A file that starts with "II", has "CR"
  // at bytes 8 and 9 and has passed the tests above is reported as iftRAW at this point, long
  // before the camera-raw row is asked.
  return IsCameraRaw(Stream) ? iftRAW : iftTIFF;
}

// The size is tested first, so a stream of 8 bytes, which could hold the PNG signature and nothing
// more, is refused without a read.
TIOFileType ProbePNG(vcl::TStream& Stream) { return Stream.Size() > 8 && IsPNGStream(Stream) ? iftPNG : iftNone; }

TIOFileType ProbePXM(vcl::TStream& Stream) { return IsPXMStream(Stream, true) ? iftPXM : iftNone; }

// "BM" is asked before the JPEG scan: a bitmap's palette may hold FF D8 FF
// within its first 150 bytes.
TIOFileType ProbeBMP(vcl::TStream& Stream) {
  // This read moves the position and nothing here puts it back. The detector restores it after
  // each probe; code that calls the probe in another way has to do so itself.
  uint8_t b[2];
  // The tests run from left to right and stop at the first that fails, so the two bytes are looked
  // at only after ReadExact has filled them. A stream of 14 bytes or fewer gives iftNone without a
  // read.
  return Stream.Size() > 14 && ReadExact(Stream, b, 2) && b[0] == 'B' && b[1] == 'M' ? iftBMP : iftNone;
}

TIOFileType ProbeJPEG(vcl::TStream& Stream) {
  // Camera raw is ruled out first because such files often carry a JPEG preview that the scan
  // would find; they are left to the late list. FindJPEGStart gives an offset, so 0, a JPEG right
  // at the start, must count as a match.
  return !IsCameraRaw(Stream) && FindJPEGStart(Stream, true) >= 0 ? iftJPEG : iftNone;
}

TIOFileType ProbeBLN(vcl::TStream& Stream) {
  // The hook has to be tested before the call, since calling an empty std::function throws. With
  // no hook the answer is iftNone and detection goes on with the next probe.
  const TBLRegistryPlatform& platform = RegistryPlatform();
  return platform.IsLayerStream && platform.IsLayerStream(Stream) ? iftBLN : iftNone;
}

TIOFileType ProbeArchive(vcl::TStream& Stream) {
  // The same pattern with the archive plug-in's test. This type stands last in the late list, so
  // the plug-in is asked only about streams that nothing else has claimed.
  const TBLRegistryPlatform& platform = RegistryPlatform();
  return platform.IsArchiveStream && platform.IsArchiveStream(Stream) ? iftArchive : iftNone;
}

// Only while an engine reads WebP.
TIOFileType ProbeWebP(vcl::TStream& Stream) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  // The signature alone is not enough: without settings or an active engine a true WebP stream
  // gives iftNone, and the probes after it, the imaging component's among them, get their turn.
  // The signature is tested first, so the engine choice is asked only for WebP data.
  return IsWebPStream(Stream) && settings != nullptr && settings->ActiveWebPEngine(true) != blenNone ? iftWebP
                                                                                                       : iftNone;
}

// The imaging component's types, unless its list is switched off ("-").
template <TIOFileType Type>
TIOFileType ProbeWIC(vcl::TStream& Stream) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  // Missing settings count as switched on, the opposite of ProbeWebP, where they mean no match.
  // Only the exact text "-" switches these types off; an empty list does not.
  const bool listed = settings == nullptr || settings->WICFileTypes() != "-";
  // The DDS, HEIF and WIC rows use this probe. HD Photo does not: its row tests the signature
  // through ProbeBy, so switching the list off does not stop HD Photo from being detected.
  return listed && IsWICFormatStream(Stream, Type) ? Type : iftNone;
}

// HD Photo before TIFF (its header is TIFF-like); the vector and layer
// files before "BM" and the JPEG scan, which match loosely.
constexpr TIOFileType kFirmProbes[] = {iftHDP, iftTIFF, iftPNG, iftDICOM, iftICO, iftCUR, iftTGA,
                                       iftPXM, iftJP2,  iftJ2K, iftAVI,   iftDCX, iftWMF, iftEMF,
                                       iftPSD, iftBLV,  iftBLN, iftALL,   iftBMP, iftJPEG};
// DDS and HEIF stand before iftWIC, the row for other imaging-component pictures, so that they
// keep their own type. A row's Probe runs in the detector only if its type is in one of these two
// lists; adding a Probe to a row is not enough. GIF and PCX are missing because the detector tests
// their headers itself.
constexpr TIOFileType kLateProbes[] = {iftRAW, iftPDF, iftSVG, iftWebP, iftDDS, iftHEIF, iftWIC, iftArchive};

// ---- The rows ------------------------------------------------------------------------------

constexpr const char* kCameraRawExtensions =
    "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;"
    "FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW";

// Registry order is the order of this list: the extension look-up takes the
// first row that lists an extension.
const TFormatRow kRows[] = {
    {.Type = iftTIFF,
     .Probe = ProbeTIFF,
     .Registration = frFixed,
     .FullName = "TIFF Image",
     .Extensions = "TIFF;TIF;FAX;G3F;G3N",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = LoadFileTIFF,
     .LoadStream = LoadStreamTIFF,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileTIFF>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamTIFF>,
     .ParamsBuiltIn = true,
     .Params = ParamsTIFF,
     .FrameCount = FileFrames<GetTIFFImageCount>,
     .MultiRead = true,
     .MultiWrite = true,
     .MultiLoadFile = MultiFileLoader<&TPelmoraMIO::LoadFromFileTIFF>,
     .MultiLoadStream = MultiStreamLoader<&TPelmoraMIO::LoadFromStreamTIFF>,
     .MultiLoadsDownload = true,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFileTIFF(F, S); },
     .MultiSaveStream = [](TPelmoraMIO& M, vcl::TStream& St, bool S) { M.SaveToStreamTIFF(St, S); },
     .OptionPage = fopTIFF,
     .OpenRank = 2,
     .OpenCaption = "TIFF Bitmap",
     .OpenMasks = "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif",
     .SaveRank = 4,
     .SaveEntries = {{{"TIFF Bitmap", "*.tif"}, {"TIFF Bitmap", "*.tiff"}}}},
    {.Type = iftGIF,
     .Registration = frFixed,
     .FullName = "GIF Image",
     .Extensions = "GIF",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = LoadFileGIF,
     .LoadStream = LoadStreamGIF,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileGIF>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamGIF>,
     .ParamsBuiltIn = true,
     .Params = ParamsGIF,
     .FrameCount = GIFFrames,
     .MultiRead = true,
     .MultiWrite = true,
     .MultiLoadFile = MultiFileLoader<&TPelmoraMIO::LoadFromFileGIF>,
     .MultiLoadStream = MultiStreamLoader<&TPelmoraMIO::LoadFromStreamGIF>,
     .MultiLoadsDownload = true,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFileGIF(F, S); },
     .MultiSaveStream = [](TPelmoraMIO& M, vcl::TStream& St, bool S) { M.SaveToStreamGIF(St, S); },
     .OptionPage = fopGIF,
     .OpenRank = 3,
     .OpenCaption = "CompuServe Bitmap",
     .OpenMasks = "*.gif",
     .SaveRank = 3,
     .SaveEntries = {{{"CompuServe Bitmap", "*.gif"}}}},
    {.Type = iftJPEG,
     .Probe = ProbeJPEG,
     .Registration = frFixed,
     .FullName = "JPEG Image",
     .Extensions = "JPEG;JPG;JPE;JIF;JFIF",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileJpeg>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamJpeg>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileJpeg>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamJpeg>,
     .ParamsBuiltIn = true,
     .Params = ParamsJPEG,
     .OptionPage = fopJPEG,
     .OpenRank = 1,
     .OpenCaption = "JPEG Bitmap",
     .OpenMasks = "*.jpg;*.jpeg;*.jpe;*.jif",
     .SaveRank = 1,
     .SaveEntries = {{{"JPEG Bitmap", "*.jpg"}, {"JPEG Bitmap", "*.jpeg"}}}},
    {.Type = iftPCX,
     .Registration = frFixed,
     .FullName = "PaintBrush",
     .Extensions = "PCX",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFilePCX>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamPCX>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFilePCX>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamPCX>,
     .ParamsBuiltIn = true,
     .Params = ParamsPCX,
     .OpenRank = 4,
     .OpenCaption = "PaintBrush",
     .OpenMasks = "*.pcx",
     .SaveRank = 6,
     .SaveEntries = {{{"PaintBrush", "*.pcx"}}}},
    {.Type = iftBMP,
     .Probe = ProbeBMP,
     .Registration = frFixed,
     .FullName = "Windows Bitmap",
     .Extensions = "BMP;DIB;RLE",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileBMP>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamBMP>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileBMP>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamBMP>,
     .ParamsBuiltIn = true,
     .Params = ParamsBMP,
     .OptionPage = fopBMP,
     .OpenRank = 5,
     .OpenCaption = "Windows Bitmap",
     .OpenMasks = "*.bmp;*.dib;*.rle",
     .SaveRank = 9,
     .SaveEntries = {{{"OS/2 Bitmap", "*.bmp"}}}},
    // Raw pixels: the file roads go through the row's own routines.
    {.Type = iftBMPRAW,
     .Registration = frFixed,
     .FullName = "Raw Bitmap",
     .Extensions = "",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .RegistryRead = RegistryReadBMPRAW,
     .RegistryWrite = WriteBMPRAWStream,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamBMPRAW>},
    {.Type = iftICO,
     .Probe = ProbeBy<iftICO, IsICOStream>,
     .Registration = frFixed,
     .FullName = "Windows Icon",
     .Extensions = "ICO",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileICO>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamICO>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileICO>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamICO>,
     .ParamsBuiltIn = true,
     .Params = ParamsICO,
     .FrameCount = FileFrames<ReadICOImageCount>,
     .MultiRead = true,
     .MultiWrite = true,
     .MultiLoadFile = MultiFileLoader<&TPelmoraMIO::LoadFromFileICO>,
     .MultiLoadStream = MultiStreamLoader<&TPelmoraMIO::LoadFromStreamICO>,
     .MultiLoadsDownload = true,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFileICO(F, S); },
     .MultiSaveStream = [](TPelmoraMIO& M, vcl::TStream& St, bool S) { M.SaveToStreamICO(St, S); },
     .OpenRank = 6,
     .OpenCaption = "Windows Icon",
     .OpenMasks = "*.ico",
     .SaveRank = 8,
     .SaveEntries = {{{"Windows Icons", "*.ico"}}}},
    // Cursors load as several images but are not counted a multi-image
    // type: nothing writes them.
    {.Type = iftCUR,
     .Probe = ProbeBy<iftCUR, IsCURStream>,
     .Registration = frFixed,
     .FullName = "Windows Cursor",
     .Extensions = "CUR",
     .CanRead = fcYes,
     .CanWrite = fcNo,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileCUR>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamCUR>,
     .ParamsBuiltIn = true,
     .Params = ParamsCUR,
     .FrameCount = FileFrames<ReadCURImageCount>,
     .MultiLoadFile = MultiFileLoader<&TPelmoraMIO::LoadFromFileCUR>,
     .MultiLoadStream = MultiStreamLoader<&TPelmoraMIO::LoadFromStreamCUR>,
     .MultiLoadsDownload = true,
     .OpenRank = 23,
     .OpenCaption = "Windows Cursor",
     .OpenMasks = "*.cur"},
    {.Type = iftPNG,
     .Probe = ProbePNG,
     .Registration = frFixed,
     .FullName = "Portable Network Graphics",
     .Extensions = "PNG",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFilePNG>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamPNG>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFilePNG>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamPNG>,
     .ParamsBuiltIn = true,
     .Params = ParamsPNG,
     .OptionPage = fopPNG,
     .OpenRank = 7,
     .OpenCaption = "Portable Network Graphics",
     .OpenMasks = "*.png",
     .SaveRank = 7,
     .SaveEntries = {{{"Portable Network Graphics", "*.png"}}}},
    {.Type = iftDICOM,
     .Probe = ProbeBy<iftDICOM, IsDICOMStream>,
     .Registration = frFixed,
     .FullName = "DICOM Medical Image",
     .Extensions = "DICOM;DCM;DIC;V2",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileDICOM>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamDICOM>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileDICOM>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamDICOM>,
     .ParamsBuiltIn = true,
     .Params = ParamsDICOM,
     .FrameCount = ReadDICOMFileImageCount,
     .MultiRead = true,
     .MultiWrite = true,
     .MultiLoadFile = MultiFileLoader<&TPelmoraMIO::LoadFromFileDICOM>,
     .MultiLoadStream = MultiStreamLoader<&TPelmoraMIO::LoadFromStreamDICOM>,
     .MultiLoadsDownload = true,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFileDICOM(F, S); },
     .MultiSaveStream = [](TPelmoraMIO& M, vcl::TStream& St, bool S) { M.SaveToStreamDICOM(St, S); },
     .OpenRank = 8,
     .OpenCaption = "DICOM Bitmap",
     .OpenMasks = "*.dcm;*.dic;*.dicom;*.v2"},
    {.Type = iftWMF,
     .Probe = ProbeBy<iftWMF, IsWMFStream>,
     .Registration = frFixed,
     .FullName = "Windows Metafile",
     .Extensions = "WMF",
     .CanRead = fcYes,
     .CanWrite = fcNo,
     .LoadFile = LoadFileMetafile,
     .LoadStream = LoadStreamMetafile,
     .ParamsBuiltIn = true,
     .Params = ParamsMetafile,
     .OpenRank = 24,
     .OpenCaption = "Windows Metafile",
     .OpenMasks = "*.wmf"},
    {.Type = iftEMF,
     .Probe = ProbeBy<iftEMF, IsEMFStream>,
     .Registration = frFixed,
     .FullName = "Enhanced Metafile",
     .Extensions = "EMF",
     .CanRead = fcYes,
     .CanWrite = fcNo,
     .LoadFile = LoadFileMetafile,
     .LoadStream = LoadStreamMetafile,
     .ParamsBuiltIn = true,
     .Params = ParamsMetafile,
     .OpenRank = 25,
     .OpenCaption = "Enhanced Metafile",
     .OpenMasks = "*.emf"},
    {.Type = iftTGA,
     .Probe = ProbeBy<iftTGA, IsTGAStream>,
     .Registration = frFixed,
     .FullName = "Targa Image",
     .Extensions = "TARGA;TGA;VDA;ICB;VST",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileTGA>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamTGA>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileTGA>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamTGA>,
     .ParamsBuiltIn = true,
     .Params = ParamsTGA,
     .OpenRank = 9,
     .OpenCaption = "Targa Bitmap",
     .OpenMasks = "*.tga;*.targa;*.vda;*.icb;*.vst;*.pix",
     .SaveRank = 10,
     .SaveEntries = {{{"Targa Bitmap", "*.tga"}}}},
    {.Type = iftPXM,
     .Probe = ProbePXM,
     .Registration = frFixed,
     .FullName = "Portable Pixmap",
     .Extensions = "PXM;PBM;PGM;PPM;PNM",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFilePXM>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamPXM>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFilePXM>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamPXM>,
     .ParamsBuiltIn = true,
     .Params = ParamsPXM,
     .OpenRank = 10,
     .OpenCaption = "Portable Pixmap, GrayMap, BitMap",
     .OpenMasks = "*.pxm;*.ppm;*.pgm;*.pbm;*.pnm",
     .SaveRank = 11,
     .SaveEntries = {{{"Portable PixMap", "*.pxm"}, {"Portable PixMap", "*.ppm"}, {"Portable GreyMap", "*.pgm"}, {"Portable Bitmap", "*.pbm"}}}},
    {.Type = iftWBMP,
     .Registration = frFixed,
     .FullName = "Wireless Bitmap",
     .Extensions = "WBMP",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileWBMP>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamWBMP>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileWBMP>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamWBMP>,
     .ParamsBuiltIn = true,
     .Params = ParamsWBMP,
     .OpenRank = 11,
     .OpenCaption = "Wireless Bitmap",
     .OpenMasks = "*.wbmp"},
    {.Type = iftJP2,
     .Probe = ProbeBy<iftJP2, IsJP2Stream>,
     .Registration = frFixed,
     .FullName = "JPEG2000",
     .Extensions = "JP2",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileJP2>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamJP2>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileJP2>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamJP2>,
     .ParamsBuiltIn = true,
     .Params = ParamsJ2000,
     .OptionPage = fopJ2000,
     .OpenRank = 12,
     .OpenCaption = "JPEG2000",
     .OpenMasks = "*.jp2",
     .SaveRank = 15,
     .SaveEntries = {{{"JPEG2000", "*.jp2"}}}},
    {.Type = iftJ2K,
     .Probe = ProbeBy<iftJ2K, IsJ2KStream>,
     .Registration = frFixed,
     .FullName = "JPEG2000 Code Stream",
     .Extensions = "J2K;JPC;J2C",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileJ2K>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamJ2K>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileJ2K>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamJ2K>,
     .ParamsBuiltIn = true,
     .Params = ParamsJ2000,
     .OptionPage = fopJ2000,
     .OpenRank = 13,
     .OpenCaption = "JPEG2000 Code Stream",
     .OpenMasks = "*.j2k;*.jpc;*.j2c",
     .SaveRank = 16,
     .SaveEntries = {{{"JPEG2000 Code Stream", "*.j2k"}}}},
    // PostScript is written, never read.
    {.Type = iftPS,
     .Registration = frFixed,
     .FullName = "PostScript",
     .Extensions = "PS;EPS",
     .CanRead = fcNo,
     .CanWrite = fcYes,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFilePS>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamPS>,
     .MultiWrite = true,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFilePS(F, S); },
     .MultiSaveStream = [](TPelmoraMIO& M, vcl::TStream& St, bool S) { M.SaveToStreamPS(St, S); }},
    {.Type = iftPDF,
     .Probe = ProbeBy<iftPDF, IsPDFStream>,
     .Registration = frFixed,
     .FullName = "Adobe PDF",
     .Extensions = "PDF;PDFA;EPDF",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = LoadFilePDF,
     .LoadStream = LoadStreamPDF,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFilePDF>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamPDF>,
     .ParamsBuiltIn = true,
     .Params = ParamsPDF,
     .FrameCount = PDFPages,
     .MultiRead = true,
     .MultiWrite = true,
     .MultiLoadFile = MultiLoadFilePDF,
     .MultiLoadStream = MultiLoadStreamPDF,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFilePDF(F, S); },
     .MultiSaveStream = [](TPelmoraMIO& M, vcl::TStream& St, bool S) { M.SaveToStreamPDF(St, S); },
     .OptionPage = fopPDF,
     .OpenRank = 21,
     .OpenCaption = "Adobe PDF",
     .OpenMasks = "*.pdf"},
    {.Type = iftDCX,
     .Probe = ProbeBy<iftDCX, IsDCXStream>,
     .Registration = frFixed,
     .FullName = "Multipage PCX",
     .Extensions = "DCX",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileDCX>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamDCX>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileDCX>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamDCX>,
     .ParamsBuiltIn = true,
     .Params = ParamsDCX,
     .FrameCount = FileFrames<ReadDCXPageCount>,
     .MultiRead = true,
     .MultiWrite = true,
     .MultiLoadFile = MultiFileLoader<&TPelmoraMIO::LoadFromFileDCX>,
     .MultiLoadStream = MultiStreamLoader<&TPelmoraMIO::LoadFromStreamDCX>,
     .MultiLoadsDownload = true,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFileDCX(F, S); },
     .MultiSaveStream = [](TPelmoraMIO& M, vcl::TStream& St, bool S) { M.SaveToStreamDCX(St, S); },
     .OpenRank = 14,
     .OpenCaption = "Multipage PCX",
     .OpenMasks = "*.dcx",
     .SaveRank = 17,
     .SaveEntries = {{{"Multipage PCX", "*.dcx"}}}},
    {.Type = iftRAW,
     .Probe = ProbeBy<iftRAW, IsRAWStream>,
     .Registration = frFixed,
     .FullName = "Camera Raw Image",
     .Extensions = kCameraRawExtensions,
     .CanRead = fcYes,
     .CanWrite = fcNo,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileRAW>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamRAW>,
     .ParamsBuiltIn = true,
     .Params = ParamsRAW,
     .OpenRank = 15,
     .OpenCaption = "Camera RAW",
     .OpenMasks = "*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;*.dcr;*.sr2"},
    {.Type = iftPSD,
     .Probe = ProbeBy<iftPSD, IsPSDStream>,
     .Registration = frFixed,
     .FullName = "Photoshop PSD",
     .Extensions = "PSD;PSB",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFilePSD>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamPSD>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFilePSD>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamPSD>,
     .ParamsBuiltIn = true,
     .Params = ParamsPSD,
     .OpenRank = 16,
     .OpenCaption = "Photoshop PSD",
     .OpenMasks = "*.psd"},
    {.Type = iftBLV,
     .Probe = ProbeBy<iftBLV, IsVectorObjectsStream>,
     .Registration = frFixed,
     .FullName = "Vector Objects File",
     .Extensions = "BLV",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = LoadFileVectorObjects,
     .LoadStream = LoadStreamVectorObjects,
     .SaveFile = SaveFileVectorObjects},
    {.Type = iftALL,
     .Probe = ProbeBy<iftALL, IsVectorAdvancedStream>,
     .Registration = frFixed,
     .FullName = "Vector Advanced File",
     .Extensions = "ALL",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = LoadFileVectorObjects,
     .LoadStream = LoadStreamVectorObjects,
     .SaveFile = SaveFileVectorObjects},
    {.Type = iftBLN,
     .Probe = ProbeBLN,
     .Registration = frFixed,
     .FullName = "Pelmora Layers",
     .Extensions = "BLN;PELMORA;LYR",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = LoadFileBLN,
     .LoadStream = LoadStreamBLN,
     .SaveFile = SaveFileBLN,
     .SaveStream = SaveStreamBLN,
     .ParamsBuiltIn = true,
     .Params = ParamsBLN},
    {.Type = iftSVG,
     .Probe = ProbeBy<iftSVG, IsSVGStream>,
     .Registration = frFixed,
     .FullName = "Scalable Vector Graphics",
     .Extensions = "SVG",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .LoadFile = LoadFileSVG,
     .LoadStream = LoadStreamSVG,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileSVG>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamSVG>,
     .ParamsBuiltIn = true,
     .Params = ParamsSVG,
     .OpenRank = 20,
     .OpenCaption = "Scalable Vector Graphics",
     .OpenMasks = "*.svg"},
    // ---- The imaging component's formats ----
    {.Type = iftHDP,
     .Probe = ProbeBy<iftHDP, IsHDPhotoStream>,
     .Registration = frWithWIC,
     .FullName = "Microsoft HD Photo",
     .Extensions = "HDP;WDP;JXR",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .Count = CountWICFrames,
     .LoadFile = LoadFileWIC,
     .LoadStream = LoadStreamWIC,
     .SaveFile = SaveFileWIC,
     .SaveStream = SaveStreamWIC,
     .ParamsBuiltIn = true,
     .Params = ParamsWIC,
     .OpenRank = 17,
     .OpenCaption = "Microsoft HD Photo",
     .OpenMasks = "*.wdp;*.hdp;*.jxr",
     .SaveRank = 18,
     .SaveEntries = {{{"Microsoft HD Photo", "*.wdp"}, {"Microsoft HD Photo", "*.hdp"}}}},
    {.Type = iftDDS,
     .Probe = ProbeWIC<iftDDS>,
     .Registration = frWithWIC,
     .FullName = "DirectDraw Surface",
     .Extensions = "DDS",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .Count = CountWICFrames,
     .LoadFile = LoadFileWIC,
     .LoadStream = LoadStreamWIC,
     .SaveFile = SaveFileWIC,
     .SaveStream = SaveStreamWIC,
     .ParamsBuiltIn = true,
     .Params = ParamsWIC,
     .MultiRead = true,
     .OpenRank = 22,
     .OpenCaption = "DirectDraw Surface",
     .OpenMasks = "*.dds"},
    {.Type = iftHEIF,
     .Probe = ProbeWIC<iftHEIF>,
     .Registration = frWithWIC,
     .FullName = "High Efficiency Image File",
     .Extensions = "HEIC;HEIF;HEICS;AVCS;HEIFS;AVIF;AVIFS",
     .CanRead = fcYes,
     .CanWrite = fcYes,
     .Count = CountWICFrames,
     .LoadFile = LoadFileWIC,
     .LoadStream = LoadStreamWIC,
     .SaveFile = SaveFileWIC,
     .SaveStream = SaveStreamWIC,
     .ParamsBuiltIn = true,
     .Params = ParamsWIC,
     .MultiRead = true,
     .OpenRank = 19,
     .OpenCaption = "High Efficiency Image File",
     .OpenMasks = "*.heic;*.heif;*.heics;*.avcs;*.heifs;*.avif;*.avifs"},
    // WebP has a row either way; the parameter read takes the component's
    // own engine choice (ParamsFromStreamWebP) unless a reader is set.
    {.Type = iftWebP,
     .Probe = ProbeWebP,
     .Registration = frFixed,
     .FullName = "WebP",
     .Extensions = "WEBP",
     .CanRead = fcYes,
     .CanWrite = fcWithoutWIC,
     .Count = CountWebPFrames,
     .LoadFile = FileLoader<&TPelmoraIO::LoadFromFileWebP>,
     .LoadStream = StreamLoader<&TPelmoraIO::LoadFromStreamWebP>,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFileWebP>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamWebP>,
     .ParamsBuiltIn = true,
     .MultiRead = true,
     .OpenRank = 18,
     .OpenCaption = "WebP",
     .OpenMasks = "*.webp"},
    {.Type = iftWIC,
     .Probe = ProbeWIC<iftWIC>,
     .Registration = frWithWIC,
     .FullName = "Other Windows Images",
     .Extensions = "",
     .CanRead = fcYes,
     .CanWrite = fcNo,
     .Count = CountWICFrames,
     .LoadFile = LoadFileWIC,
     .LoadStream = LoadStreamWIC,
     .SaveFile = SaveFileWIC,
     .SaveStream = SaveStreamWIC,
     .ParamsBuiltIn = true,
     .Params = ParamsWIC,
     .MultiRead = true},
    // ---- Types without a registry row ----
    // Video: the platform's media access stands behind them. An undetected
    // file is counted as a video too (see ReadFrameCount).
    {.Type = iftAVI,
     .Probe = ProbeBy<iftAVI, IsAVIStream>,
     .Extensions = "AVI",
     .ParamsBuiltIn = true,
     .Params = ParamsVideo,
     .FrameCount = MediaFrames,
     .MultiRead = true,
     .MultiWrite = true,
     .MultiLoadFile = MultiFileLoader<&TPelmoraMIO::LoadFromFileAVI>,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFileAVI(F, S); },
     .Media = true},
    {.Type = iftWMV,
     .Extensions = "WMV",
     .ParamsBuiltIn = true,
     .Params = ParamsVideo,
     .FrameCount = MediaFrames,
     .MultiRead = true,
     .MultiLoadFile = MultiLoadVideo,
     .Media = true},
    {.Type = iftMPEG,
     .Extensions = "MPEG;MPG;MP4;MKV",
     .ParamsBuiltIn = true,
     .Params = ParamsVideo,
     .FrameCount = MediaFrames,
     .MultiRead = true,
     .MultiLoadFile = MultiLoadVideo,
     .Media = true},
    // The PDF plug-in's types read and write as PDF.
    {.Type = iftPlugInPDF,
     .LoadFile = LoadFilePDF,
     .LoadStream = LoadStreamPDF,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFilePDF>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamPDF>,
     .FrameCount = PDFPages,
     .MultiRead = true,
     .MultiLoadFile = MultiLoadFilePDF,
     .MultiLoadStream = MultiLoadStreamPDF},
    {.Type = iftPlugInPDFReader,
     .LoadFile = LoadFilePDF,
     .LoadStream = LoadStreamPDF,
     .SaveFile = FileSaver<&TPelmoraIO::SaveToFilePDF>,
     .SaveStream = StreamSaver<&TPelmoraIO::SaveToStreamPDF>,
     .FrameCount = PDFPages,
     .MultiRead = true,
     .MultiWrite = true,
     .MultiLoadFile = MultiLoadFilePDF,
     .MultiLoadStream = MultiLoadStreamPDF,
     .MultiSaveFile = [](TPelmoraMIO& M, const std::string& F, bool S) { M.SaveToFilePDF(F, S); },
     .MultiSaveStream = [](TPelmoraMIO& M, vcl::TStream& St, bool S) { M.SaveToStreamPDF(St, S); }},
    // A HEIF name without an imaging component is saved through it anyway,
    // as HEIF (the file road only).
    {.Type = iftPlugInHEIF, .SaveFile = SaveFileWIC},
    {.Type = iftPlugInWebP},
    {.Type = iftPlugInSVG},
    {.Type = iftPlugInSVGAlt},
    // Archives: the archive layer stands behind them.
    {.Type = iftArchive,
     .Probe = ProbeArchive,
     .LoadFile = LoadFileZIP,
     .LoadStream = LoadStreamZIP,
     .ParamsBuiltIn = true,
     .FrameCount = ArchiveEntries,
     .MultiRead = true,
     .MultiLoadFile = MultiLoadFileZIP,
     .MultiLoadStream = MultiLoadStreamZIP},
};

}  // namespace

// The span looks into the constant table, so it stays valid for the whole run and copies nothing.
// Its order is the table's order, which callers may rely on for registry order.
std::span<const TFormatRow> FormatRows() { return kRows; }

// Rewrites the row's list as a mask and leaves the comparison to IsExtInList, so extensions are
// matched here by the same rule as in the other name tests. The HD Photo row's "HDP;WDP;JXR"
// becomes "*.HDP;*.WDP;*.JXR;".
bool FormatRowListsExtension(TIOFileType Type, std::string_view Ext) {
  const TFormatRow* row = FindFormatRow(Type);
  // iftNone and numbers without a row end here, so callers may pass a type they have not checked.
  if (row == nullptr) return false;
  // As a "*.A;*.B" mask, the form the name tests take.
  std::string mask;
  // Each round takes one item off the front of rest. The loop ends because at least one character
  // goes each time, even when an item is empty.
  for (std::string_view rest = row->Extensions; !rest.empty();) {
    // The last item has no ";" after it, so find gives npos, and the minimum turns that into the
    // item's length: 3 for a remaining "JXR".
    const size_t end = std::min(rest.find(';'), rest.size());
    // Empty items, such as one between two separators, are left out; otherwise a bare "*." would
    // enter the mask.
    if (end > 0) mask.append("*.").append(rest.substr(0, end)).append(";");
    // Steps over the item and its ";". For the last item "JXR" that would be 4 of 3 characters,
    // and removing more than a view holds is undefined, hence the limit.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  // A row without extensions, like the raw bitmap's, gives an empty mask and answers False without
  // asking IsExtInList about it.
  return !mask.empty() && IsExtInList(Ext, mask);
}

// Opens the file for reading and denies writers while it counts. The stream is local, so the file
// is closed again even when Count throws; that exception, like one from the open, goes to the
// caller.
int32_t CountFramesOnFile(const std::string& FileName, const std::function<int32_t(vcl::TStream&)>& Count) {
  vcl::TFileStream fs(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  // Count gets the stream at the start of the file and may leave it at any position, since the
  // stream is not used again.
  return Count(fs);
}

// The detector runs these before the registry rows' own TryFunction probes, so a plug-in cannot
// claim by content a stream that one of them matches.
std::span<const TIOFileType> FirmProbeOrder() { return kFirmProbes; }
// These run after the registry rows' own probes, so here a plug-in's TryFunction does come first.
std::span<const TIOFileType> LateProbeOrder() { return kLateProbes; }

// Returns a pointer into the constant table: it is never freed and stays valid for the whole run.
// It finds types that have no registry row too, such as video and archives, so a result does not
// mean that the format is registered.
const TFormatRow* FindFormatRow(TIOFileType Type) {
  if (Type == iftNone) return nullptr;
  // The first match is returned, so a second row with the same Type would never be reached from
  // here. Keep one row for each type.
  for (const TFormatRow& row : kRows)
    if (row.Type == Type) return &row;
  return nullptr;
}

namespace {

// The rows a dialog lists (Rank above 0), in its order.
std::vector<const TFormatRow*> RowsListedBy(int8_t TFormatRow::*Rank) {
  // Holds pointers to the table's rows, so sorting moves pointers only and the registry order of
  // the table is left alone.
  std::vector<const TFormatRow*> listed;
  for (const TFormatRow& row : kRows)
    if (row.*Rank > 0) listed.push_back(&row);
  // Sorts by the chosen rank, lowest first. This sort does not keep the order of equal elements,
  // so two rows with one rank could come out either way round; ranks must differ within a list.
  // Gaps do no harm: the save ranks go from 11 to 15.
  std::ranges::sort(listed, {}, [Rank](const TFormatRow* Row) { return Row->*Rank; });
  return listed;
}

}  // namespace

// Built from the ranks alone, so JPEG (1), TIFF (2) and GIF (3) lead the list whatever their place
// in the table. Unlike ReadableExtensions, it does not ask whether an engine or the imaging
// component is present.
std::vector<TBLDialogFileType> OpenDialogFileTypes() {
  std::vector<TBLDialogFileType> r;
  for (const TFormatRow* row : RowsListedBy(&TFormatRow::OpenRank))
    r.push_back({row->OpenCaption, row->OpenMasks, row->Type});
  return r;
}

// Splits each row's list, lowers the case, drops repeats and keeps what IsReadableFileName
// accepts. The answer depends on the formats and engines present at the time of the call, so a
// stored copy can go out of date.
std::vector<std::string> ReadableExtensions() {
  std::vector<std::string> found;
  for (const TFormatRow& row : kRows) {
    const std::string_view list = row.Extensions;
    // For "TIFF;TIF;FAX" the first round has start 0 and end 4, takes "TIFF" and goes on at 5,
    // just past the separator.
    for (size_t start = 0; start < list.size();) {
      size_t end = list.find(';', start);
      // The last item runs to the end of the list. The step below then puts start one past the
      // size, which ends the loop.
      if (end == std::string_view::npos) end = list.size();
      std::string ext(list.substr(start, end - start));
      start = end + 1;
      // The cast to unsigned char is required: tolower is undefined for a negative value, which a
      // plain char can hold.
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Readable as the loads decide it (a PDF needs its engine, the
      // imaging component's types the component), videos aside.
      if (ext.empty() || std::ranges::find(found, ext) != found.end()) continue;
      // The test wants a file name, so one is made up around the extension; only the part after
      // the dot matters. False leaves the videos out.
      if (IsReadableFileName("name." + ext, false)) found.push_back(ext);
    }
  }
  return found;
}

std::vector<TBLDialogFileType> SaveDialogFileTypes() {
  std::vector<TBLDialogFileType> r;
  // Goes through the rows by rank and then through each row's entries in their written order, so
  // TIFF gives "*.tif" and then "*.tiff" as two choices with the same type. A slot with no caption
  // is unused and is skipped.
  for (const TFormatRow* row : RowsListedBy(&TFormatRow::SaveRank))
    for (const TDialogEntry& entry : row->SaveEntries)
      if (entry.Caption != nullptr) r.push_back({entry.Caption, entry.Mask, row->Type});
  return r;
}

TIOFileType MediaTypeOfExtension(const std::string& Ext, bool IncludeAVI) {
  // The first media row that lists the extension wins: "mkv" gives iftMPEG, while "avi" gives
  // iftNone unless IncludeAVI is set, because no other media row lists it. Case and a leading dot
  // are left to the mask test in FormatRowListsExtension.
  for (const TFormatRow& row : kRows)
    if (row.Media && (IncludeAVI || row.Type != iftAVI) && FormatRowListsExtension(row.Type, Ext)) return row.Type;
  return iftNone;
}

TBLFormatOptionPage FileTypeOptionPage(TIOFileType FileType) {
  const TFormatRow* row = FindFormatRow(FileType);
  // A type without a row, iftNone included, has no option page. Types may share one: JP2 and J2K
  // both give fopJ2000.
  return row != nullptr ? row->OptionPage : fopNone;
}

}  // namespace bl
