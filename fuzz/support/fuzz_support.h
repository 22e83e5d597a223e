// What the harnesses share: the library started once, the rule for
// exceptions, and the load that must write every pixel it hands back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "io/file_formats.h"

namespace bl {
class TPelmoraIO;
class TPelmoraMIO;
class TBLCustomMultiBitmap;
}

namespace wic {
struct GUID;
class TCodecBackend;
}

namespace blfuzz {

// Starts the library's process-wide state on the first call.
void Init();

// Ends the process the way a crash does, so that the fuzzer keeps the
// input: for faults that are no crash by themselves (a wrong result).
[[noreturn]] void Fail(const char* What);

// Runs Step and answers whether it finished without an exception. Bad
// input may end in the library's exceptions; running out of memory is a
// fault (a small input may not ask for that much) and passes on.
bool Guarded(const std::function<void()>& Step);

// Loads through a fresh component whose new bitmaps are filled with 0x00
// wherever a reader leaves them unwritten; when that succeeds, again with
// 0xFF (pictures up to 16 MiB). Fails when the second load fails, or gives
// other pixels, palette or alpha: a successful load handed back pixels it
// never wrote. Load answers success and may throw.
void CheckFullLoad(const std::function<bool(bl::TPelmoraIO& IO)>& Load);

// After a multi-image load that finished (Finished) with result OK: the
// result and the aborting flag agree, and every image that reached the
// container has pixels that can be read.
void CheckMultiImageLoad(bl::TPelmoraMIO& MIO, bl::TBLCustomMultiBitmap& Container, bool Finished, bool OK);

// One image format through the dispatcher: the parameters-only read, then
// the full load (CheckFullLoad), both from the input as a buffer. With
// MultiImage the entry loaded is chosen by the input's last byte among
// the images the parameters count.
void FuzzImageFormat(const uint8_t* Data, size_t Size, bl::TIOFileType Format, bool MultiImage = false);

// The imaging layer's codec for a container, from its registry (which
// opens the codec's module where this build put it). Fails the run when
// the codec is missing.
const wic::TCodecBackend& LayerCodec(const wic::GUID& Container);

}  // namespace blfuzz
