// The WebP codec over libwebp and its demuxer: still pictures and
// animations, decoding only. An animation hands out one frame per
// animation frame, each the fully composed canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wic/codec_backend.h"

namespace {

using wic::TPixelLayout;

// WebP's own limit on a canvas side (14-bit sizes).
constexpr uint32_t kMaxSide = 16383;
// More frames than any real animation has; a crafted header claiming more
// is refused before a decoder is built.
constexpr uint32_t kMaxFrames = 1u << 16;

// The file and the animation decoder's position, shared by the decoder and
// the frames it handed out (a frame may outlive its decoder).
struct TWebPFile {
  std::vector<uint8_t> Data;
  uint32_t Width = 0;
  uint32_t Height = 0;
  bool Animated = false;
  bool HasAlpha = false;
  uint32_t FrameCount = 0;
  std::vector<uint8_t> Exif;

  // Animation: frames are composed in order, so the decoder stays where
  // the last request left it and reading frames in order is linear.
  std::mutex Lock;
  WebPAnimDecoder* Anim = nullptr;
  uint32_t Composed = 0;  // frames delivered since the last reset

  ~TWebPFile() {
    if (Anim) WebPAnimDecoderDelete(Anim);
  }

  WebPData AsWebPData() const { return WebPData{Data.data(), Data.size()}; }

  // Composes frames up to Index into Out (Width x Height BGRA, straight
  // alpha). False with Error when the stream fails before that frame.
  bool ComposeFrame(uint32_t Index, std::vector<uint8_t>& Out, std::string& Error) {
    std::lock_guard<std::mutex> guard(Lock);
    if (!Anim) {
      WebPAnimDecoderOptions options;
      if (!WebPAnimDecoderOptionsInit(&options)) {
        Error = "WebP: library version mismatch";
        return false;
      }
      options.color_mode = MODE_BGRA;
      options.use_threads = 0;
      WebPData data = AsWebPData();
      Anim = WebPAnimDecoderNew(&data, &options);
      if (!Anim) {
        Error = "WebP: cannot open the animation";
        return false;
      }
      Composed = 0;
    }
    if (Composed > Index) {
      WebPAnimDecoderReset(Anim);
      Composed = 0;
    }
    uint8_t* canvas = nullptr;
    while (Composed <= Index) {
      int timestamp = 0;
      if (!WebPAnimDecoderGetNext(Anim, &canvas, &timestamp) || !canvas) {
        // The decoder's state is unknown after a failure: start over next time.
        WebPAnimDecoderReset(Anim);
        Composed = 0;
        Error = "WebP: cannot decode animation frame " + std::to_string(Index);
        return false;
      }
      ++Composed;
    }
    const size_t size = size_t(Width) * Height * 4;
    Out.assign(canvas, canvas + size);
    return true;
  }
};

class TWebPFrame : public wic::TBackendFrame {
public:
  TWebPFrame(std::shared_ptr<TWebPFile> File, uint32_t Index) : fFile(std::move(File)), fIndex(Index) {}

  wic::TFrameInfo Info() const override {
    wic::TFrameInfo info;
    info.Width = fFile->Width;
    info.Height = fFile->Height;
    info.Layout = Layout();
    return info;
  }

  bool CopyRows(uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride) override {
    const size_t rowBytes = RowBytes();
    if (!Dest || Top > fFile->Height || Count > fFile->Height - Top || Stride < rowBytes) {
      fError = "WebP: rows out of range";
      return false;
    }
    if (Count == 0) return true;
    // The whole picture asked for at once: decode straight into the caller's rows.
    if (fPixels.empty() && !fFile->Animated && Top == 0 && Count == fFile->Height) return DecodeStill(Dest, Stride);
    if (fPixels.empty()) {
      if (fFile->Animated) {
        if (!fFile->ComposeFrame(fIndex, fPixels, fError)) return false;
      } else {
        std::vector<uint8_t> pixels(rowBytes * fFile->Height);
        if (!DecodeStill(pixels.data(), rowBytes)) return false;
        fPixels = std::move(pixels);
      }
    }
    for (uint32_t y = 0; y < Count; ++y)
      std::memcpy(Dest + size_t(y) * Stride, fPixels.data() + size_t(Top + y) * rowBytes, rowBytes);
    return true;
  }

  std::vector<uint8_t> Exif() const override { return fFile->Exif; }
  std::string Error() const override { return fError; }

private:
  TPixelLayout Layout() const {
    return fFile->Animated || fFile->HasAlpha ? TPixelLayout::BGRA32 : TPixelLayout::BGR24;
  }
  size_t RowBytes() const { return size_t(fFile->Width) * (Layout() == TPixelLayout::BGRA32 ? 4 : 3); }

  bool DecodeStill(uint8_t* Dest, size_t Stride) {
    const size_t size = Stride * (fFile->Height - 1) + RowBytes();
    const int stride = static_cast<int>(Stride);
    const uint8_t* data = fFile->Data.data();
    const size_t dataSize = fFile->Data.size();
    const uint8_t* done = Layout() == TPixelLayout::BGRA32 ? WebPDecodeBGRAInto(data, dataSize, Dest, size, stride)
                                                           : WebPDecodeBGRInto(data, dataSize, Dest, size, stride);
    if (!done) {
      fError = "WebP: cannot decode the picture";
      return false;
    }
    return true;
  }

  std::shared_ptr<TWebPFile> fFile;
  uint32_t fIndex;
  std::vector<uint8_t> fPixels;  // the decoded picture once rows were asked for piecemeal
  std::string fError;
};

class TWebPDecoder : public wic::TBackendDecoder {
public:
  bool Open(const uint8_t* Data, size_t Size) override {
    fFile.reset();
    fError.clear();
    if (!Data || Size < 12 || std::memcmp(Data, "RIFF", 4) != 0 || std::memcmp(Data + 8, "WEBP", 4) != 0)
      return Fail("WebP: not a WebP file");
    auto file = std::make_shared<TWebPFile>();
    file->Data.assign(Data, Data + Size);
    WebPData data = file->AsWebPData();
    // The demuxer refuses incomplete files, so a truncated file fails here.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return Fail("WebP: damaged or incomplete file");
    const uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    file->Width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    file->Height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    file->FrameCount = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
    file->Animated = (flags & ANIMATION_FLAG) != 0;
    WebPChunkIterator chunk;
    if ((flags & EXIF_FLAG) && WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      const uint8_t* exif = chunk.chunk.bytes;
      size_t exifSize = chunk.chunk.size;
      // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF header.
      if (exifSize >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0) {
        exif += 6;
        exifSize -= 6;
      }
      file->Exif.assign(exif, exif + exifSize);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);

    if (file->Width == 0 || file->Height == 0 || file->Width > kMaxSide || file->Height > kMaxSide)
      return Fail("WebP: bad canvas size");
    if (file->FrameCount == 0 || file->FrameCount > kMaxFrames) return Fail("WebP: bad frame count");
    if (!file->Animated) {
      // A still file is one picture whose bitstream says whether it has alpha.
      WebPBitstreamFeatures features;
      if (WebPGetFeatures(file->Data.data(), file->Data.size(), &features) != VP8_STATUS_OK)
        return Fail("WebP: damaged bitstream");
      if (uint32_t(features.width) != file->Width || uint32_t(features.height) != file->Height)
        return Fail("WebP: picture and canvas sizes differ");
      file->HasAlpha = features.has_alpha != 0;
      file->FrameCount = 1;
    }
    fFile = std::move(file);
    return true;
  }

  uint32_t FrameCount() const override { return fFile ? fFile->FrameCount : 0; }

  std::unique_ptr<wic::TBackendFrame> Frame(uint32_t Index) override {
    if (!fFile || Index >= fFile->FrameCount) {
      fError = "WebP: no frame " + std::to_string(Index);
      return nullptr;
    }
    return std::make_unique<TWebPFrame>(fFile, Index);
  }

  std::string Error() const override { return fError; }

private:
  bool Fail(const char* Message) {
    fError = Message;
    return false;
  }

  std::shared_ptr<TWebPFile> fFile;
  std::string fError;
};

class TWebPBackend : public wic::TCodecBackend {
public:
  wic::TCodecDescription Description() const override {
    wic::TCodecDescription description;
    description.FriendlyName = "WebP Decoder";
    description.Author = "Google Inc.";
    const int version = WebPGetDecoderVersion();
    description.Version = std::to_string((version >> 16) & 0xFF) + "." + std::to_string((version >> 8) & 0xFF) + "." +
                          std::to_string(version & 0xFF);
    description.FileExtensions = ".webp";
    description.CanEncode = false;
    return description;
  }

  bool Probe(const uint8_t* Data, size_t Size) const override {
    return Data && Size >= 12 && std::memcmp(Data, "RIFF", 4) == 0 && std::memcmp(Data + 8, "WEBP", 4) == 0;
  }

  std::unique_ptr<wic::TBackendDecoder> CreateDecoder() const override { return std::make_unique<TWebPDecoder>(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) wic::TCodecBackend* tolvane_wic_webp_backend() {
  static TWebPBackend backend;
  return &backend;
}
