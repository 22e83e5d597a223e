// Video files over FFmpeg's libraries (libavformat, libavcodec, libswscale):
// the frames of AVI, WMV, MPEG, MP4 and MKV clips for the loaders, and a
// writer of Motion JPEG in AVI for the multi-image save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace video {

// A decoded frame: Width x Height pixels of 3 bytes (blue, green, red), rows
// top-down, Width * 3 bytes apart.
struct TVideoFrame {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Bgr;
};

class TVideoReader {
public:
  // Opens the first video stream of a file, or of Size bytes at Data (kept
  // by the caller while the reader lives). Null with Error set when there is
  // no decodable video stream.
  static std::unique_ptr<TVideoReader> OpenFile(const std::string& FileName, std::string& Error);
  static std::unique_ptr<TVideoReader> OpenBuffer(const void* Data, size_t Size, std::string& Error);
  ~TVideoReader();
  TVideoReader(const TVideoReader&) = delete;
  TVideoReader& operator=(const TVideoReader&) = delete;

  int32_t Width() const;
  int32_t Height() const;
  // Frames of the stream, as ffmpeg decodes them: packets the container
  // discards or that decode to nothing are none.
  int32_t FrameCount() const;
  // Time from one frame to the next in milliseconds (0 when the file gives
  // no rate).
  double FrameDelay() const;
  // Frame Index, 0-based in presentation order. False, with Error set, when
  // the index is out of range or the frame cannot be decoded whole.
  bool ReadFrame(int32_t Index, TVideoFrame& Frame, std::string& Error);

  struct TImpl;

private:
  explicit TVideoReader(std::unique_ptr<TImpl> Impl);
  std::unique_ptr<TImpl> fImpl;
};

// Writes Motion JPEG frames into an AVI file: every frame the same size,
// FrameDelay milliseconds apart.
class TVideoWriter {
public:
  // Null with Error set when the file or the encoder cannot be made.
  static std::unique_ptr<TVideoWriter> Create(const std::string& FileName, int32_t Width, int32_t Height,
                                              double FrameDelay, std::string& Error);
  ~TVideoWriter();
  TVideoWriter(const TVideoWriter&) = delete;
  TVideoWriter& operator=(const TVideoWriter&) = delete;

  // Rows of Width * 3 bytes (blue, green, red), top-down, Stride bytes apart.
  bool WriteFrame(const uint8_t* Bgr, ptrdiff_t Stride, std::string& Error);
  // Ends the file (its index and header); True when it is whole.
  bool Finish(std::string& Error);

  struct TImpl;

private:
  explicit TVideoWriter(std::unique_ptr<TImpl> Impl);
  std::unique_ptr<TImpl> fImpl;
};

}  // namespace video
