#include "formats/codecs/jpeg_transform.h"

namespace bl {}  // namespace bl
