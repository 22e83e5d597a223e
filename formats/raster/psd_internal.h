// What the Photoshop document reader and writer share.
#pragma once

#include <cstdint>

#include "foundation/defs.h"

namespace bl {

// The 4-byte blend-mode key of a layer record and its render operation.
// Keys compare as exact bytes, blanks included; an unknown key is
// bllNormal.
TBLRenderOperation PSDBlendKeyToOperation(const uint8_t Key[4]);
// The key of Operation; "norm" for an operation without one.
const char* PSDOperationToBlendKey(TBLRenderOperation Operation);

}  // namespace bl
