// Words of the user-interface word table that the library's own texts use,
// and the reading of a word. This build carries the English words only:
// a table not loaded yet gets them on first use.
#pragma once

#include <string>

#include "foundation/defs.h"

namespace bl {

inline constexpr TMsgLanguageWords BLMsg_Colors = 57;
inline constexpr TMsgLanguageWords BLMsg_Pixels = 142;
inline constexpr TMsgLanguageWords BLMsg_16M = 179;

// The word in the table (loading the built-in words when no table is
// loaded); empty for a word outside the table or without a text.
std::string MsgLanguageWord(TMsgLanguageWords Word);

}  // namespace bl
