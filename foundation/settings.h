// The process-wide settings of the image library. Every value starts from a
// default set in code; nothing is read from a file or the environment.
// The first instance of the process (the one start-up creates) holds the
// values; further instances forward every read and write to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/color_rows.h"
#include "foundation/defs.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/sets.h"

namespace bl {

class TBLFileFormatInfo;
// The format registry's rows, built and freed by the registry itself.
using TBLFileFormatList = std::vector<std::unique_ptr<TBLFileFormatInfo>>;

enum TBLEXIFInteroperabilityIndexUsage : uint8_t { bliiNone, bliiApplyOnly, bliiApplyAndReset };

enum TBLEXIFMakerNotesHandling : uint8_t {
  blmhDiscard, blmhDecodeOrDiscardRaw, blmhDecodeOrMaintainRaw, blmhDecodeAndSaveRaw, blmhMaintainRawOnly
};

enum TBLDICOMWindowingStrategy : uint8_t {
  blwsUseProvidedPixelRanges, blwsCalculateFromBitsStored, blwsCalculateFromActualPixels
};

enum TBLOpSys : uint8_t {
  blosWin95, blosWin98, blosWinME, blosWinNT4, blosWin2000, blosWinXP, blosWin2003, blosWinVista,
  blosWin7, blosWin8, blosWin10, blosWin11, blosUnknown
};

// Optional libraries loaded at run time.
enum TBLPlugIn : uint8_t {
  blpiBLLib, blpiZUZevare, blpiLanguages, blpiPDFium, blpiImageMagick, blpiSevenZip, blpiWebP
};
using TBLPlugIns = vcl::TSet<TBLPlugIn>;

// Loading parameters of the formats that have defaults here.
enum TBLRAWEmbeddedJpegLoading : uint8_t { blrlDefault, blrlScaled, blrlWIC };
enum TBLRAWInterpolation : uint8_t {
  blRAWInterpolationLinear, blRAWInterpolationVNG, blRAWInterpolationPPG, blRAWInterpolationAHD,
  blRAWInterpolationDCB
};
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
enum TBLDicomRange : uint8_t { bldrAdjust, bldrSetBlackWhite };

// The loading defaults copied into every new set of image parameters.
class TIOParamDefaults : public vcl::TPersistent {
public:
  void Assign(const vcl::TPersistent* Source) override;

  bool EnableAdjustOrientation = false;
  bool RAW_AutoAdjustColors = false;
  bool RAW_HalfSize = false;
  bool RAW_GetEmbeddedJpeg = false;
  int32_t RAW_EmbeddedJpegMinWidth = 800;
  int32_t RAW_EmbeddedJpegMinHeight = 800;
  TBLRAWEmbeddedJpegLoading RAW_EmbeddedJpegLoading = blrlDefault;
  TBLRAWInterpolation RAW_Interpolation = blRAWInterpolationLinear;
  bool RAW_QuickInterpolate = true;
  bool RAW_UseAutoWB = false;
  bool RAW_UseCameraWB = false;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  int32_t JPEG_Quality = 80;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  bool PSD_LoadLayers = false;
  TBLDicomRange DICOM_Range = bldrAdjust;
};

// Limits of the SVG reader.
class TBLSVGParams : public vcl::TPersistent {
public:
  void Assign(const vcl::TPersistent* Source) override;

  bool AllowWebDownload = false;
  TColor ForceBackground = vcl::clNone;
  int32_t MaxLayerSize = 10000;
  // Half the points one SVG path may hold: enough for detailed artwork,
  // still a bound on what a crafted path costs.
  int32_t MaxPointCount = 500000;
  int32_t MaxTagCount = 2000;
};

// Defaults of the PDF viewer: DPI is the resolution pages are loaded at
// when no output size is asked for.
class TBLPdfViewerDefaults : public vcl::TPersistent {
public:
  TBLPdfViewerDefaults();
  int32_t DPI;
};

// The operating-system generation from the version numbers a Windows
// system reports (platform 1: the 9x line, 2: the NT line).
TBLOpSys OpSysFromVersion(uint32_t PlatformId, uint32_t Major, uint32_t Minor, uint32_t Build);
// This system: Linux reports no Windows version, so blosUnknown.
TBLOpSys DetectOpSys();

// The download limits when no settings exist.
inline constexpr int32_t kDefaultDownloadTimeLimit = 600000;
inline constexpr int64_t kDefaultDownloadMemoryLimit = int64_t{64} << 20;

#define BL_SETTING(Type, Name)                            \
  Type Name() const { return Target().f##Name; }          \
  void Set##Name(Type Value) { Target().f##Name = Value; }

class TBLGlobalSettings : public vcl::TComponent {
public:
  explicit TBLGlobalSettings(vcl::TComponent* AOwner);
  ~TBLGlobalSettings() override;

  bool Authoritative() const { return fAuthoritative; }

  BL_SETTING(int32_t, DefaultDpiX)
  BL_SETTING(int32_t, DefaultDpiY)
  BL_SETTING(bool, AutoAdjustDPI)
  BL_SETTING(bool, AutoSetBitDepth)
  BL_SETTING(bool, AutoOptimizeOnSave)
  BL_SETTING(bool, UseEXIFDateTime)
  BL_SETTING(bool, AutoLocateOnDisk)
  BL_SETTING(bool, AutoFragmentBitmap)
  BL_SETTING(int64_t, DefMinFileSize)
  BL_SETTING(bool, UseGDIPlus)
  BL_SETTING(bool, UseCMYKProfile)
  BL_SETTING(bool, EnableCMS)
  BL_SETTING(bool, ApplyColorProfileOnRendering)
  BL_SETTING(TBLConvertColorFunction, ConvertColorFunction)
  BL_SETTING(int32_t, ColorReductionAlgorithm)
  BL_SETTING(int32_t, ColorReductionQuality)
  BL_SETTING(int32_t, RedToGrayCoef)
  BL_SETTING(int32_t, GreenToGrayCoef)
  BL_SETTING(int32_t, BlueToGrayCoef)
  BL_SETTING(TResampleFilter, DefaultResampleFilter)
  BL_SETTING(int32_t, DefaultAlphaThreshold)
  BL_SETTING(bool, UseRelativeStreams)
  BL_SETTING(int32_t, BufferedReadStreamSize)
  BL_SETTING(TColor, EMFBackgroundColor)
  BL_SETTING(int32_t, MaxImageEMFSize)
  BL_SETTING(int32_t, MaxImageEMFMatrixSize)
  BL_SETTING(int32_t, ObjectsTIFFTag)
  BL_SETTING(bool, UTF8EncodeImagingAnnot)
  BL_SETTING(TBLEXIFInteroperabilityIndexUsage, EXIFInteroperabilityIndexUsage)
  BL_SETTING(TBLEXIFMakerNotesHandling, EXIFMakerNotesHandling)
  BL_SETTING(bool, DICOMKeepMainImageTag)
  BL_SETTING(TBLDICOMWindowingStrategy, DICOMWindowingStrategy)
  BL_SETTING(int32_t, JPEG2000SliceMemoryThreshold)
  // What drawing one PDF page may spend before it is stopped and the load
  // fails: wall-clock milliseconds, and bytes of working memory beyond the
  // page's own pixels. 0 or less: no limit.
  BL_SETTING(int32_t, PDFRenderTimeLimit)
  BL_SETTING(int64_t, PDFRenderMemoryLimit)
  BL_SETTING(int32_t, ThumbnailSize)
  BL_SETTING(std::string, WICFileTypes)
  BL_SETTING(std::string, TempPath)
  BL_SETTING(bool, UseDefaultFileExists)
  BL_SETTING(int32_t, ImageProcMaxThreads)
  BL_SETTING(int64_t, ImageProcThreadsMinSize)
  BL_SETTING(int32_t, DefaultCoresCount)
  // What one download may spend: wall-clock milliseconds from the call on
  // (connecting and redirects included), and bytes of its body held in
  // memory before the rest goes on in a temporary file. A time of 0 or less:
  // no limit.
  BL_SETTING(int32_t, DownloadTimeLimit)
  BL_SETTING(int64_t, DownloadMemoryLimit)
  BL_SETTING(std::string, ProxyAddress)
  BL_SETTING(std::string, ProxyUser)
  BL_SETTING(std::string, ProxyPassword)
  BL_SETTING(std::string, AttributionStr)
  // Bytes of pixels one multi-image load may store in its container (0 or
  // less: no limit); a load that would pass it stops with Aborting.
  BL_SETTING(int64_t, MultiImageLoadBudget)
  // Images one multi-image load may store, whatever their size (0 or less:
  // no limit); a load that would pass it stops with Aborting.
  BL_SETTING(int32_t, MultiImageLoadMaxImages)

  TMsgLanguage MsgLanguage() const { return Target().fMsgLanguage; }
  // Stores the language of the user-interface words. Loading a language
  // library and refreshing open windows belong to the GUI's language
  // support, which this build does not have.
  void SetMsgLanguage(TMsgLanguage Value) { Target().fMsgLanguage = Value; }

  // Plug-in state, the engine cache and the log are read and written by
  // loaders and readers on any thread, so these accessors hold the
  // DLL-loading log's lock (imaging_engines.h).
  // The plug-ins whose libraries are loaded and usable.
  TBLPlugIns ActivePlugIns() const;
  void SetActivePlugIns(TBLPlugIns Value);
  // Add or drop one member in one locked step (a loader's "I am loaded").
  void IncludeActivePlugIn(TBLPlugIn PlugIn);
  void ExcludeActivePlugIn(TBLPlugIn PlugIn);
  // The plug-ins whose loaders have run at least once.
  TBLPlugIns CheckedPlugIns() const;
  void SetCheckedPlugIns(TBLPlugIns Value);
  bool DLLLoadingLogEnabled() const;
  void SetDLLLoadingLogEnabled(bool Value);
  // The log, or "No plug-ins loaded" while it is empty. Writing replaces it.
  std::string DLLLoadingLog() const;
  void SetDLLLoadingLog(const std::string& Value);
  // Appends Text and CR LF while logging is enabled and the log holds at
  // most 10000 characters (UTF-16 units, as the log's text form counts
  // them). NewGroup puts an empty line before the text unless the log is
  // empty.
  void AddDLLLoadingLogLine(const std::string& Text, bool NewGroup);

  // Runs the loaders of PlugIns (in a fixed order) that have not run yet,
  // or all of them when RaiseException is set, which then lets a loader's
  // exception pass. True when PlugIns is not empty and every member is
  // loaded. The whole check holds the log's lock, so two threads never
  // load one library twice.
  bool PlugInAvailable(TBLPlugIns PlugIns, bool RaiseException);

  // The requested imaging engine per format; writing one forgets the engine
  // that was resolved for it.
  TBLImagingEngine JPEGEngine() const { return Engine(0); }
  void SetJPEGEngine(TBLImagingEngine Value) { SetEngine(0, Value); }
  TBLImagingEngine PNGEngine() const { return Engine(1); }
  void SetPNGEngine(TBLImagingEngine Value) { SetEngine(1, Value); }
  TBLImagingEngine JPEG2000Engine() const { return Engine(2); }
  void SetJPEG2000Engine(TBLImagingEngine Value) { SetEngine(2, Value); }
  TBLImagingEngine CameraRawEngine() const { return Engine(3); }
  void SetCameraRawEngine(TBLImagingEngine Value) { SetEngine(3, Value); }
  TBLImagingEngine PDFEngine() const { return Engine(4); }
  void SetPDFEngine(TBLImagingEngine Value) { SetEngine(4, Value); }
  TBLImagingEngine WebPEngine() const { return Engine(5); }
  void SetWebPEngine(TBLImagingEngine Value) { SetEngine(5, Value); }
  // The engine resolved for a format, blenAuto while not resolved yet.
  TBLImagingEngine ActiveImagingEngine(int Index) const;
  // Requests Engine for JPEG, PNG, JPEG 2000 and camera RAW (PDF and WebP
  // keep theirs).
  void SetImagingEngines(TBLImagingEngine Engine);

  // The engine a reader or writer of the format is to use. Recheck
  // resolves the requested engine again instead of the cached one.
  TBLImagingEngine ActiveJPEGEngine(bool Recheck) { return ResolveImagingEngine(0, Recheck, false); }
  TBLImagingEngine ActivePNGEngine(bool Recheck) { return ResolveImagingEngine(1, Recheck, false); }
  TBLImagingEngine ActiveJPEG2000Engine(bool Recheck) { return ResolveImagingEngine(2, Recheck, false); }
  TBLImagingEngine ActiveCameraRawEngine(bool Recheck) { return ResolveImagingEngine(3, Recheck, false); }
  // Loading: True before a read, False before a write. Never cached.
  TBLImagingEngine ActivePDFEngine(bool Loading) { return ResolveImagingEngine(4, true, Loading); }
  TBLImagingEngine ActiveWebPEngine(bool Loading) { return ResolveImagingEngine(5, true, Loading); }
  // Index 0 JPEG, 1 PNG, 2 JPEG 2000, 3 camera RAW (cached), 4 PDF, 5 WebP.
  // Raises nothing; when nothing is usable the answer is blenDLL (0 to 3)
  // or blenNone (PDF, WebP, and any other index).
  TBLImagingEngine ResolveImagingEngine(int Index, bool Recheck, bool Loading);
  // An engine that is not available becomes blenAuto; blenAuto becomes the
  // codec plug-in when it loads (never asked for on Windows 2000, XP and
  // 2003), else native, else WIC, else blenDLL. blenDLL and blenNone stay.
  void ApplyEngineFallback(TBLImagingEngine& Engine, bool NativeAvailable, bool WICAvailable, bool LegacyAllowed);

  // One status line of the library, its plug-ins and engines (Index 0 to
  // 12); "" for any other index. Asking may load a plug-in.
  std::string GetDebugStr(int Index);
  // The text of the status lines and the platform (Status) followed by the
  // log (DLLLog, when logging is enabled), put on the program's clipboard
  // as text (CopyTextToClipboard: nothing is copied while the program has
  // installed no clipboard) and returned.
  std::string CopyBLStatusToClipboard(bool Status, bool DLLLog);

  // Read once from the system when the holding instance is created.
  TBLOpSys OpSys() const { return Target().fOpSys; }
  // For tests of what depends on the Windows generation.
  void SetOpSys(TBLOpSys Value) { Target().fOpSys = Value; }
  bool UnicodeOS() const { return OpSys() > blosWinME; }
  int32_t SystemColors() const { return Target().fSystemColors; }
  int32_t SystemDpiX() const { return Target().fSystemDpiX; }
  int32_t SystemDpiY() const { return Target().fSystemDpiY; }

  // Owned by the holding instance.
  TIOParamDefaults* IOParamDefaults() const { return Target().fIOParamDefaults.get(); }
  TBLSVGParams* SVGParams() const { return Target().fSVGParams.get(); }
  TBLPdfViewerDefaults* PdfViewerDefaults() const { return Target().fPdfViewerDefaults.get(); }

  // The format registry; the registry builds, stores and frees the list.
  TBLFileFormatList* FileFormats() const { return Target().fFileFormats; }
  void SetFileFormats(TBLFileFormatList* Value) { Target().fFileFormats = Value; }
  int32_t FileFormatCount() const;
  // The row at Index, nullptr outside the list.
  TBLFileFormatInfo* GetFileFormat(int32_t Index) const;

  // Processor cores, counted on first use.
  int32_t CoreCount() const;

  void GetColorToGrayCoefficients(int32_t& R, int32_t& G, int32_t& B) const;
  // Gray of a colour value with red in bits 16-23 and blue in bits 0-7.
  int32_t RGBToGray(int32_t Color) const;
  bool MsgLanguage_IsEnglish() const;

private:
  const TBLGlobalSettings& Target() const;
  TBLGlobalSettings& Target();
  TBLImagingEngine Engine(int Index) const;
  void SetEngine(int Index, TBLImagingEngine Value);
  void SetDefaults();
  friend void CreateGlobalSettings();

  bool fAuthoritative = false;

  int32_t fDefaultDpiX = 300;
  int32_t fDefaultDpiY = 300;
  bool fAutoAdjustDPI = false;
  bool fAutoSetBitDepth = false;
  bool fAutoOptimizeOnSave = false;
  bool fUseEXIFDateTime = false;
  bool fAutoLocateOnDisk = true;
  bool fAutoFragmentBitmap = true;
  int64_t fDefMinFileSize = -1;
  bool fUseGDIPlus = true;
  bool fUseCMYKProfile = true;
  bool fEnableCMS = false;
  bool fApplyColorProfileOnRendering = true;
  TBLConvertColorFunction fConvertColorFunction = ConvertColorRow;
  int32_t fColorReductionAlgorithm = -1;
  int32_t fColorReductionQuality = -1;
  int32_t fRedToGrayCoef = 21;
  int32_t fGreenToGrayCoef = 71;
  int32_t fBlueToGrayCoef = 8;
  TResampleFilter fDefaultResampleFilter = rfFastLinear;
  int32_t fDefaultAlphaThreshold = 225;
  bool fUseRelativeStreams = false;
  int32_t fBufferedReadStreamSize = 1024;
  TColor fEMFBackgroundColor = vcl::clNone;
  int32_t fMaxImageEMFSize = 8000;
  int32_t fMaxImageEMFMatrixSize = 64000000;
  int32_t fObjectsTIFFTag = 40101;
  bool fUTF8EncodeImagingAnnot = true;
  TBLEXIFInteroperabilityIndexUsage fEXIFInteroperabilityIndexUsage = bliiApplyAndReset;
  TBLEXIFMakerNotesHandling fEXIFMakerNotesHandling = blmhDecodeOrDiscardRaw;
  bool fDICOMKeepMainImageTag = false;
  TBLDICOMWindowingStrategy fDICOMWindowingStrategy = blwsCalculateFromActualPixels;
  int32_t fJPEG2000SliceMemoryThreshold = 300000000;
  // Ordinary pages, even large maps at print resolution, draw in a few
  // seconds and a few hundred megabytes.
  // 10 s: a page of an honest document draws in well under a second; one
  // built to keep the engine busy costs no more than any other load.
  int32_t fPDFRenderTimeLimit = 10000;
  int64_t fPDFRenderMemoryLimit = int64_t{512} << 20;
  int32_t fThumbnailSize = 250;
  std::string fWICFileTypes;
  std::string fTempPath;
  bool fUseDefaultFileExists = false;
  int32_t fImageProcMaxThreads = 4;
  int64_t fImageProcThreadsMinSize = 65536;
  int32_t fDefaultCoresCount = -1;
  // A server that trickles a byte now and then would otherwise hold the
  // caller for as long as it likes.
  int32_t fDownloadTimeLimit = kDefaultDownloadTimeLimit;
  int64_t fDownloadMemoryLimit = kDefaultDownloadMemoryLimit;
  std::string fProxyAddress;
  std::string fProxyUser;
  std::string fProxyPassword;
  std::string fAttributionStr;
  // 1 GiB: the pages of a long scanned document fit, while a small file
  // that unfolds into endless screen-sized frames stays within what one
  // load may cost.
  int64_t fMultiImageLoadBudget = int64_t{1} << 30;
  // Every image costs its record and parameters however small it is, and a
  // file of hundreds of thousands of one-pixel frames is no picture anyone
  // keeps: a long scan or an animation stays far below this.
  int32_t fMultiImageLoadMaxImages = 65536;
  TBLPlugIns fActivePlugIns;
  TBLPlugIns fCheckedPlugIns;
  bool fDLLLoadingLogEnabled = false;
  std::string fDLLLoadingLog;
  size_t fDLLLoadingLogLength = 0;  // in UTF-16 units
  TMsgLanguage fMsgLanguage = msSystem;
  TBLImagingEngine fImagingEngines[6] = {blenAuto, blenAuto, blenAuto, blenAuto, blenAuto, blenAuto};
  TBLImagingEngine fActiveImagingEngines[6] = {blenAuto, blenAuto, blenAuto, blenAuto, blenAuto, blenAuto};
  TBLOpSys fOpSys = blosUnknown;
  int32_t fSystemColors = 0;
  int32_t fSystemDpiX = 0;
  int32_t fSystemDpiY = 0;
  std::unique_ptr<TIOParamDefaults> fIOParamDefaults;
  std::unique_ptr<TBLSVGParams> fSVGParams;
  std::unique_ptr<TBLPdfViewerDefaults> fPdfViewerDefaults;
  TBLFileFormatList* fFileFormats = nullptr;
};

#undef BL_SETTING

// The settings every module reads; nullptr before start-up created them.
TBLGlobalSettings* BLGlobalSettings();
// Creates the global instance unless there is one.
void CreateGlobalSettings();
// Frees the global instance, then the list of instances.
void FreeGlobalSettings();

// Routines the GUI's vector-objects layer may install; unset here, so the
// answers are False and 0.
using TBLIsVectorObjectsViewHook = bool (*)(vcl::TObject* View);
using TBLVectorObjectsCountHook = int32_t (*)(vcl::TObject* View);
void SetVectorObjectsHooks(TBLIsVectorObjectsViewHook IsView, TBLVectorObjectsCountHook Count);
bool IsVectorObjectsView(vcl::TObject* View);
int32_t VectorObjectsCount(vcl::TObject* View);

// True for the locale names the user-interface words treat as English:
// language "en", and the "C"/"POSIX" or empty locale.
bool LocaleNameIsEnglish(const std::string& LocaleName);

}  // namespace bl
