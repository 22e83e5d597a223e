// The sizing and parameters of metafile imports, shared by the import and
// the parameter reader.
#pragma once

#include <cstdint>

namespace vcl {
class TStream;
}

namespace bl {

class TIOParams;

// The raster size of a picture of MetaWidth x MetaHeight for a request of
// Width x Height: the requested size, then at most MaxImageEMFMatrixSize
// pixels in all and MaxImageEMFSize a side; at least 1 pixel a side.
void LimitMetafileSize(int32_t MetaWidth, int32_t MetaHeight, int32_t Width, int32_t Height, bool MaintainAR,
                       int32_t& OutWidth, int32_t& OutHeight);

// The picture's kind (9 WMF, 10 EMF), size and default resolution into
// Params, nothing drawn. False for a stream that holds no picture with a
// size; a stream that holds no metafile raises the run-time's graphics
// exception.
bool ReadMetafileParamsStream(vcl::TStream& Stream, TIOParams& Params);

}  // namespace bl
