// The TIFF reader: header, directory chain and page choice, the image
// tags, and the metadata of the image directory and of the EXIF, GPS and
// interoperability directories.
#include "formats/codecs/tiff.h"

#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "formats/codecs/tiff_internal.h"

namespace bl {

void ReadTIFFStream(TBLBitmap*, vcl::TStream&, int32_t& PageCount, TIOParams&, TProgressRec& Progress, bool,
                    TBLMask*& AlphaMask, bool, bool, bool, bool, const TTIFFHeader*) {
  PageCount = 0;
  AlphaMask = nullptr;
  ReportNotAvailable(Progress);
}

int32_t GetTIFFImageCount(vcl::TStream&) { return 0; }

}  // namespace bl
