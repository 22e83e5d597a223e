// The run-time's font styles.
#pragma once

#include <cstdint>

#include "platform/rtl/sets.h"

namespace vcl {

enum TFontStyle : uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = TSet<TFontStyle>;

}  // namespace vcl
