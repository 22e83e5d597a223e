// WMF playback: seeds and findings are WMF files; the harness body is
// shared with the other metafile kind.
#include "fuzz/support/metafile_play.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return PlayMetafileInput(Data, Size); }
