// The dictionary's text forms under the fuzzer: parse, and the round trip
// parse -> write -> parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/dictionary.h"

namespace blfuzz {

// Inputs whose first non-blank character does not start Lang ("{" for
// JSON, "<" for XML) are skipped, so each harness stays on its form.
// Parses the input and writes what was read in every form. With
// RoundTrip, a text that parsed is written in its own form and parsed
// again: that must succeed and give the same dictionary (numbers compared
// as the writer writes them), else the run fails.
void FuzzDictionary(const uint8_t* Data, size_t Size, bl::TBLDictionaryParserLang Lang, bool RoundTrip);

}  // namespace blfuzz
