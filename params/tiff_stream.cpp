// The TIFF entries of this floor: the codec of the formats' floor does the
// work, reached through the upward routes.
#include "params/tiff_stream.h"

#include "foundation/upward_routes.h"

namespace bl {

// Nothing is checked or changed here: every argument, null pointers included, goes to the routed
// reader as it came.
void ReadTIFFStream(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                    TProgressRec& Progress, bool ParamsOnly, TBLMask*& AlphaMask, bool TranslateBase,
                    bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader) {
  // The route is looked up anew on each call. The four adjacent bools after AlphaMask must keep
  // this order, since a swap would still compile.
  RouteOrRaise(UpwardRoutes().ReadTIFFStream, "The TIFF reader")(Bitmap, Stream, PageCount, IOParams, Progress,
                                                                 ParamsOnly, AlphaMask, TranslateBase, IgnoreAlpha,
                                                                 IsExifThumb, IsEXIFData, ProvidedHeader);
}

int32_t WriteTIFFStream(vcl::TStream& Stream, bool Insert, TBLBitmap* Bitmap, TProgressRec& Progress,
                        TIOParams& IOParams) {
  // The codec's page count is handed back untouched.
  return RouteOrRaise(UpwardRoutes().WriteTIFFStream, "The TIFF writer")(Stream, Insert, Bitmap, Progress,
                                                                         IOParams);
}

// Reader holds Stream without owning it, so Stream must outlive later value reads through Reader.
bool ReadTIFFIFDAt(vcl::TStream& Stream, int32_t& Count, int32_t Index, TBLTIFFIFDReader& Reader) {
  // Count and Index are both int32_t, so their order matters here.
  return RouteOrRaise(UpwardRoutes().ReadTIFFIFDAt, "The TIFF reader")(Stream, Count, Index, Reader);
}

}  // namespace bl
