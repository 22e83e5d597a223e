// The camera-raw reader's engines and helpers, for the reader's own files
// and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/progress.h"
#include "platform/codecplugin/bllib_raw.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TIOParams;

namespace camera_raw {

// Where the reader gets its processor and converter; tests put recording
// doubles in. An empty function goes back to the plug-in's.
using TProcessorFactory = std::function<std::unique_ptr<codecplugin::TRawProcessor>()>;
using TLegacyConverter = std::function<std::unique_ptr<codecplugin::TLegacyRawResult>(
    vcl::TStream& Stream, const std::vector<std::string>& Args, const codecplugin::TLegacyRawProgress& Progress,
    std::string& Error)>;
void SetProcessorFactory(TProcessorFactory Factory);
void SetLegacyConverter(TLegacyConverter Converter);

// The processor's progress: each call reports Trunc(n / 15 * 100), n
// counting the calls from 0, clamped to 100; answers True (stop) once the
// aborting flag is set.
class TPlugInProgress {
public:
  explicit TPlugInProgress(TProgressRec& Progress) : fProgress(Progress) {}
  bool operator()();

private:
  TProgressRec& fProgress;
  int32_t fCalls = 0;
};

// The converter's progress: reports Percent, answers True (go on) while
// the aborting flag is clear.
bool LegacyProgress(TProgressRec& Progress, int32_t Percent);

// The converter's argument words for these parameters.
std::vector<std::string> LegacyArguments(const TIOParams& IOParams, bool ParamsOnly);

// Turns an embedded preview upright by the processor's orientation: 3 by
// 180 degrees; 5 by 90 and 6 by -90 only when the bitmap is wider than high.
void RotateEmbeddedPreview(TBLBitmap& Bitmap, int32_t Orientation);

// Shared by the engines.
std::unique_ptr<codecplugin::TRawProcessor> CreateProcessor();
std::unique_ptr<codecplugin::TLegacyRawResult> RunConverter(vcl::TStream& Stream,
                                                            const std::vector<std::string>& Args,
                                                            const codecplugin::TLegacyRawProgress& Progress,
                                                            std::string& Error);
// A file's bytes held whole for the processor, which reads them in place.
struct TRawBytes {
  std::unique_ptr<uint8_t[]> Data;
  size_t Size = 0;
  bool SameAs(const TRawBytes& Other) const;
};
// The whole stream from its start (raises on a short read); the position
// is kept.
void ReadWholeStream(vcl::TStream& Stream, TRawBytes& Bytes);
// Forgets the file this thread's last probe kept for the parameter read
// that usually follows it.
void DropProbedFile();

// The services' "raw processor available" answer.
bool ProcessorAvailable();
// Raises EBLException when the processor is not available.
void RequireProcessor();
// EXIF, XMP and IPTC of a raw file from position 0 (TIFF structure or
// CRW heap); the stream is left at 0.
void ReadRawMetadata(vcl::TStream& Stream, TIOParams& IOParams);
// Both sides positive and within the processor's limits.
bool SaneSize(int32_t Width, int32_t Height);
void SwapRedBlue(uint8_t* Row, int32_t Width);
// Colours of the developed Bitmap matched to the camera's thumbnail; the
// thumbnail itself is left as it is.
void MatchColorsToThumbnail(const TBLBitmap& Thumbnail, TBLBitmap& Bitmap);

}  // namespace camera_raw

void ReadRAWViaPlugIn(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                      bool ParamsOnly, bool PreviewOnly);
void ReadRAWViaLegacy(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                      bool ParamsOnly);
bool IsRAWViaPlugIn(vcl::TStream& Stream);
bool IsRAWViaLegacy(vcl::TStream& Stream);
// The embedded preview of the same file as a new bitmap (empty when there
// is none); the stream's position is restored.
std::unique_ptr<TBLBitmap> LoadRAWPreview(vcl::TStream& Stream, const TIOParams& IOParams);

}  // namespace bl
