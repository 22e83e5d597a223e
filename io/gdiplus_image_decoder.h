// The library's decoder behind the drawing interface's bitmaps from files
// and streams (the canvas's DrawImage): installed once at start-up.
#pragma once

namespace bl {

// Installs the decoder: images load with the library's own readers.
void InstallGdiplusImageDecoder();

}  // namespace bl
