// The table of functions the video module exports: plain C types only, so
// that neither C++ objects nor exceptions cross the module boundary. One
// reader or writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace video {

inline constexpr uint32_t kVideoModuleApiVersion = 1;

struct TVideoModuleApi {
  uint32_t ApiVersion;
  // A reader of the first video stream of a file, or of Size bytes at Data
  // (kept by the caller while the reader lives); nullptr on failure, with
  // the reason in Error (ErrorSize bytes, terminated).
  void* (*OpenFile)(const char* FileName, char* Error, size_t ErrorSize);
  void* (*OpenBuffer)(const uint8_t* Data, size_t Size, char* Error, size_t ErrorSize);
  void (*Close)(void* Reader);
  // Frame size, frame count and the delay between frames in milliseconds.
  void (*Info)(void* Reader, int32_t* Width, int32_t* Height, int32_t* FrameCount, double* FrameDelay);
  // Decodes frame Index (presentation order). 1 with its size and its
  // Width x Height blue-green-red pixels (rows top-down, Width * 3 bytes
  // apart; kept by the reader until its next call); 0 with Error set.
  int32_t (*ReadFrame)(void* Reader, int32_t Index, int32_t* Width, int32_t* Height, const uint8_t** Bgr,
                       char* Error, size_t ErrorSize);
  // A Motion JPEG AVI writer; nullptr on failure.
  void* (*CreateWriter)(const char* FileName, int32_t Width, int32_t Height, double FrameDelay, char* Error,
                        size_t ErrorSize);
  int32_t (*WriteFrame)(void* Writer, const uint8_t* Bgr, ptrdiff_t Stride, char* Error, size_t ErrorSize);
  int32_t (*Finish)(void* Writer, char* Error, size_t ErrorSize);
  void (*CloseWriter)(void* Writer);
};

using TVideoModuleEntry = const TVideoModuleApi* (*)();
inline constexpr const char* kVideoModuleEntry = "tolvane_video_api";
inline constexpr const char* kVideoModuleFile = "libtolvane_video.so";

}  // namespace video
