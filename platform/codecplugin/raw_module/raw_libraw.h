// LibRaw itself, as the camera-raw module uses it: the processor over a
// LibRaw object (options, the two opens with our refusals and size checks,
// the information, unpacking, development, images). The module opens files
// with it for their information; everything that unpacks or develops runs
// in the decode helper (raw_decode_process.h), which uses this same class
// in its own process.
//
// Before LibRaw sees a file, pictures that are plainly not raw are refused:
// JPEG and PNG by their signature; a TIFF-structured file when LibRaw finds
// neither a DNG version nor a camera maker it knows. Sizes claimed by the
// TIFF directories are checked before opening, since LibRaw keeps sides in
// 16 bits and would silently wrap a wider claim.
#pragma once

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/codecplugin/bllib_raw.h"

namespace rawmodule {

using codecplugin::kMaxRawPixels;
using codecplugin::kMaxRawSide;

inline std::string FixedText(const char* Field, size_t Size) { return std::string(Field, strnlen(Field, Size)); }

inline bool WithinLimits(uint64_t Width, uint64_t Height) {
  return Width <= kMaxRawSide && Height <= kMaxRawSide && Width * Height <= kMaxRawPixels;
}

// ---------------------------------------------------------------------------
// A walk over a TIFF structure's image directories (IFD chain and SubIFDs)
// that answers False when one claims sizes beyond the limits.

// Fetch, when given, brings the bytes of a range into Data before they are
// looked at (a file read piece by piece); False when it cannot.
using TFetch = std::function<bool(size_t At, size_t Count)>;

class TTiffSizes {
public:
  TTiffSizes(const uint8_t* Data, size_t Size, TFetch Fetch = nullptr)
      : data(Data), size(Size), fetch(std::move(Fetch)) {}

  bool IsTiff() const {
    return size >= 8 && Have(0, 8) &&
           ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
            (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42));
  }

  bool SizesWithinLimits() {
    little = data[0] == 'I';
    return WalkChain(U32(4), 0);
  }

private:
  static constexpr int kMaxDepth = 4;
  static constexpr int kMaxDirectories = 256;

  bool Have(size_t At, size_t Count) const {
    if (!fetch || At >= size) return true;
    return fetch(At, std::min(Count, size - At));
  }

  uint32_t U16(size_t At) const {
    return little ? uint32_t(data[At]) | uint32_t(data[At + 1]) << 8 : uint32_t(data[At]) << 8 | data[At + 1];
  }
  uint32_t U32(size_t At) const {
    return little ? U16(At) | U16(At + 2) << 16 : U16(At) << 16 | U16(At + 2);
  }

  bool WalkChain(uint32_t Offset, int Depth) {
    for (int i = 0; Offset != 0 && i < kMaxDirectories; ++i) {
      uint32_t next = 0;
      if (!WalkDirectory(Offset, Depth, next)) return false;
      Offset = next;
    }
    return true;
  }

  // A damaged directory is left to LibRaw; only a readable claim beyond
  // the limits fails.
  bool WalkDirectory(uint32_t Offset, int Depth, uint32_t& Next) {
    Next = 0;
    if (++directories > kMaxDirectories || Offset > size || size - Offset < 2) return true;
    if (!Have(Offset, 2)) return true;
    const uint32_t count = U16(Offset);
    if ((size - Offset - 2) / 12 < count) return true;
    if (!Have(Offset + 2, size_t(count) * 12 + 4)) return true;
    uint64_t width = 0, height = 0;
    std::vector<uint32_t> subIfds;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = Offset + 2 + size_t(i) * 12;
      const uint32_t tag = U16(at), type = U16(at + 2), n = U32(at + 4);
      const bool isShort = type == 3, isLong = type == 4 || type == 13;
      if ((tag == 256 || tag == 257) && n >= 1 && (isShort || isLong)) {
        const uint64_t v = isShort ? U16(at + 8) : U32(at + 8);
        (tag == 256 ? width : height) = v;
      } else if (tag == 330 && isLong && n >= 1 && Depth < kMaxDepth) {
        if (n == 1) {
          subIfds.push_back(U32(at + 8));
        } else {
          const uint32_t where = U32(at + 8);
          if (!Have(where, 16 * 4)) continue;
          for (uint32_t k = 0; k < n && k < 16 && where <= size && (size - where) / 4 > k; ++k)
            subIfds.push_back(U32(where + 4 * size_t(k)));
        }
      }
    }
    if (!WithinLimits(width, height)) return false;
    for (uint32_t sub : subIfds)
      if (!WalkChain(sub, Depth + 1)) return false;
    const size_t nextAt = Offset + 2 + size_t(count) * 12;
    if (size - nextAt >= 4) Next = U32(nextAt);
    return true;
  }

  const uint8_t* data;
  size_t size;
  TFetch fetch;
  bool little = true;
  int directories = 0;
};

inline bool IsPlainPicture(const uint8_t* Data, size_t Size) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (Size >= 3 && Data[0] == 0xFF && Data[1] == 0xD8 && Data[2] == 0xFF) return true;
  return Size >= 8 && std::memcmp(Data, kPng, 8) == 0;
}

// ---------------------------------------------------------------------------

class TLibRawImage final : public codecplugin::TRawImage {
public:
  explicit TLibRawImage(libraw_processed_image_t* Image) : image(Image) {}
  ~TLibRawImage() override { LibRaw::dcraw_clear_mem(image); }
  TLibRawImage(const TLibRawImage&) = delete;
  TLibRawImage& operator=(const TLibRawImage&) = delete;

  codecplugin::TRawImageKind Kind() const override {
    return image->type == LIBRAW_IMAGE_JPEG ? codecplugin::TRawImageKind::JPEG : codecplugin::TRawImageKind::Bitmap;
  }
  int32_t Width() const override { return image->width; }
  int32_t Height() const override { return image->height; }
  int32_t Colors() const override { return image->colors; }
  int32_t Bits() const override { return image->bits; }
  size_t DataSize() const override { return image->data_size; }
  const uint8_t* Data() const override { return image->data; }

  size_t RowBytes() const { return size_t(image->width) * image->colors * (image->bits / 8); }
  bool CopyRow(int32_t Row, uint8_t* Dest) const override {
    if (Kind() != codecplugin::TRawImageKind::Bitmap || Row < 0 || Row >= image->height || Dest == nullptr)
      return false;
    const size_t rowBytes = RowBytes();
    if ((image->bits != 8 && image->bits != 16) || size_t(image->data_size) < rowBytes * image->height) return false;
    std::memcpy(Dest, image->data + rowBytes * size_t(Row), rowBytes);
    return true;
  }

private:
  libraw_processed_image_t* image;
};

// LibRaw's buffer reading over a file that arrives piece by piece: a block
// is fetched the first time LibRaw reads in it, into a buffer of the file's
// size, and LibRaw's own buffer code does the rest. Reads that may run to
// the end of the data (number scanning, JPEG and JasPer sources) fetch the
// rest first. After the open the reader is gone and whatever was not
// fetched reads as zeros.
class TPieceStream final : public LibRaw_buffer_datastream {
public:
  static constexpr size_t kBlock = 4096;
  static constexpr size_t kMaxRun = size_t(1) << 20;

  TPieceStream(std::unique_ptr<uint8_t[]> Buffer, size_t Size, const codecplugin::TRawPieceReader* Read)
      : LibRaw_buffer_datastream(Buffer.get(), Size),
        buffer(std::move(Buffer)),
        size(Size),
        reader(Read),
        loaded((Size + kBlock - 1) / kBlock, false) {
    buffer[size] = 0;  // number scanning stops here at the latest
  }

  static std::unique_ptr<TPieceStream> Make(size_t Size, const codecplugin::TRawPieceReader& Read) {
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(Size + 1);
    return std::make_unique<TPieceStream>(std::move(buffer), Size, &Read);
  }

  const uint8_t* Data() const { return buffer.get(); }
  size_t Size() const { return size; }
  bool Failed() const { return failed; }
  void Detach() { reader = nullptr; }

  // Brings [At, At + Count) in; False when the reader failed on it. Blocks
  // not yet there that follow each other are asked for in one read (up to
  // kMaxRun bytes): a reader in another process answers each read with a
  // round trip.
  bool Fetch(size_t At, size_t Count) {
    if (At >= size || Count == 0) return true;
    const size_t end = Count > size - At ? size : At + Count;
    const size_t last = (end - 1) / kBlock;
    for (size_t b = At / kBlock; b <= last; ++b) {
      if (loaded[b]) continue;
      size_t run = 1;
      while (b + run <= last && !loaded[b + run] && run < kMaxRun / kBlock) ++run;
      for (size_t k = 0; k < run; ++k) loaded[b + k] = true;
      const size_t from = b * kBlock, n = std::min(run * kBlock, size - from);
      bool ok = false;
      try {
        ok = reader != nullptr && (*reader)(from, buffer.get() + from, n);
      } catch (...) {
        ok = false;
      }
      if (!ok) {
        std::memset(buffer.get() + from, 0, n);
        failed = true;
      }
      b += run - 1;
    }
    return !failed;
  }

  int read(void* Ptr, size_t Sz, size_t Nmemb) override {
    FetchHere(Sz != 0 && Nmemb > SIZE_MAX / Sz ? SIZE_MAX : Sz * Nmemb);
    return LibRaw_buffer_datastream::read(Ptr, Sz, Nmemb);
  }
  int get_char() override {
    FetchHere(1);
    return LibRaw_buffer_datastream::get_char();
  }
  char* gets(char* S, int Sz) override {
    FetchHere(Sz > 0 ? size_t(Sz) : 0);
    return LibRaw_buffer_datastream::gets(S, Sz);
  }
  int scanf_one(const char* Fmt, void* Val) override {
    FetchHere(SIZE_MAX);
    return LibRaw_buffer_datastream::scanf_one(Fmt, Val);
  }
  int jpeg_src(void* Info) override {
    FetchHere(SIZE_MAX);
    return LibRaw_buffer_datastream::jpeg_src(Info);
  }
  void* make_jas_stream() override {
    FetchHere(SIZE_MAX);
    return LibRaw_buffer_datastream::make_jas_stream();
  }

private:
  void FetchHere(size_t Count) {
    const INT64 at = LibRaw_buffer_datastream::tell();
    if (at >= 0) Fetch(size_t(at), Count);
  }

  std::unique_ptr<uint8_t[]> buffer;
  size_t size;
  const codecplugin::TRawPieceReader* reader;
  std::vector<bool> loaded;
  bool failed = false;
};

// A LibRaw object with the piece streams it may still point at: LibRaw
// does not own a stream it was given, so one is kept until the object has
// opened another file or is gone.
struct TRawSlot {
  LibRaw* Raw = nullptr;
  std::vector<std::unique_ptr<TPieceStream>> Streams;
  TRawSlot() = default;
  TRawSlot(const TRawSlot&) = delete;
  TRawSlot& operator=(const TRawSlot&) = delete;
  ~TRawSlot() { delete Raw; }  // before the streams
};

// LibRaw's object is large, and making and destroying one clears all of
// it: more than opening a small file costs. A thread keeps one object that
// only opened a file for its next processor; opening clears the per-file
// state anyway, and the options go back to their defaults when the object
// is handed out again. One that unpacked or developed holds that file's
// buffers and is destroyed, so the spare holds little more than the pieces
// of the last file it opened (a piece stream's buffer is only written
// where LibRaw read).
inline thread_local TRawSlot* spareSlot = nullptr;
inline thread_local bool spareClosed = false;  // the thread is ending: no new spare
inline thread_local libraw_output_params_t defaultParams;
inline thread_local bool haveDefaultParams = false;

// Deletes the thread's spare when the thread ends. The slot above is
// plain data, so a processor destroyed later in the thread's end still
// finds it (closed) and deletes its object itself.
struct TSpareRawReaper {
  ~TSpareRawReaper() {
    spareClosed = true;
    delete spareSlot;
    spareSlot = nullptr;
  }
};
inline thread_local TSpareRawReaper spareReaper;

inline std::unique_ptr<TRawSlot> TakeRaw() {
  if (TRawSlot* slot = spareSlot) {
    spareSlot = nullptr;
    slot->Raw->imgdata.params = defaultParams;
    return std::unique_ptr<TRawSlot>(slot);
  }
  auto slot = std::make_unique<TRawSlot>();
  slot->Raw = new LibRaw(LIBRAW_OPIONS_NO_DATAERR_CALLBACK | LIBRAW_OPIONS_NO_MEMERR_CALLBACK);
  if (!haveDefaultParams) {
    defaultParams = slot->Raw->imgdata.params;
    haveDefaultParams = true;
  }
  return slot;
}

inline void GiveBackRaw(std::unique_ptr<TRawSlot> Slot, bool Reusable) {
  Slot->Raw->set_progress_handler(nullptr, nullptr);
  if (Reusable && !spareClosed && spareSlot == nullptr && haveDefaultParams) {
    (void)&spareReaper;  // constructs the reaper with the first spare
    spareSlot = Slot.release();
  }
}

class TLibRawProcessor : public codecplugin::TRawProcessor {
public:
  TLibRawProcessor() : slot(TakeRaw()), raw(slot->Raw) {
    raw->set_progress_handler(&TLibRawProcessor::OnProgress, this);
  }
  ~TLibRawProcessor() override { GiveBackRaw(std::move(slot), !touchedData); }
  TLibRawProcessor(const TLibRawProcessor&) = delete;
  TLibRawProcessor& operator=(const TLibRawProcessor&) = delete;

  libraw_output_params_t& Params() { return raw->imgdata.params; }

  void SetOutputBits(int32_t Bits) override { Params().output_bps = Bits == 16 ? 16 : 8; }
  void SetHalfSize(bool Value) override { Params().half_size = Value; }
  void SetInterpolationQuality(int32_t Quality) override { Params().user_qual = Quality; }
  void SetAutoWhiteBalance(bool Value) override { Params().use_auto_wb = Value; }
  void SetCameraWhiteBalance(bool Value) override { Params().use_camera_wb = Value; }
  void SetBrightness(double Value) override {
    if (std::isfinite(Value) && Value > 0) Params().bright = float(Value);
  }
  void SetNoAutoBrightness(bool Value) override { Params().no_auto_bright = Value; }
  // As the command line's -g: the curve's power is given as the gamma,
  // LibRaw keeps its inverse.
  void SetGamma(double Power, double ToeSlope) override {
    if (std::isfinite(Power) && Power > 0) Params().gamm[0] = 1.0 / Power;
    if (std::isfinite(ToeSlope) && ToeSlope >= 0) Params().gamm[1] = ToeSlope;
  }
  // As -C: LibRaw keeps the inverse of the scale.
  void SetRedScale(double Value) override {
    if (std::isfinite(Value) && Value > 0) Params().aber[0] = 1.0 / Value;
  }
  void SetBlueScale(double Value) override {
    if (std::isfinite(Value) && Value > 0) Params().aber[2] = 1.0 / Value;
  }
  void SetFourColorRGB(bool Value) override { Params().four_color_rgb = Value; }
  void SetOutputColorSpace(int32_t Value) override {
    if (Value >= 0 && Value <= 5) Params().output_color = Value;
  }
  void SetFlip(int32_t Value) override { Params().user_flip = Value; }
  void SetHighlightMode(int32_t Value) override {
    if (Value >= 0 && Value <= 9) Params().highlight = Value;
  }
  void SetUserMultipliers(const double (&Multipliers)[4]) override {
    for (int i = 0; i < 4; ++i)
      Params().user_mul[i] = std::isfinite(Multipliers[i]) && Multipliers[i] > 0 ? float(Multipliers[i]) : 0.0f;
  }
  void SetShotSelect(int32_t Index) override { Params().shot_select = Index < 0 ? 0u : unsigned(Index); }
  void SetProgress(codecplugin::TRawProgress Progress) override { progress = std::move(Progress); }

  int32_t Open(const uint8_t* Data, size_t Size) override {
    questionsOnly = false;
    return OpenWith(Data, Size, nullptr, [&] { return raw->open_buffer(const_cast<uint8_t*>(Data), Size); });
  }

  bool OpensForQuestions() const override { return true; }

  int32_t OpenForQuestions(uint64_t Size, const codecplugin::TRawPieceReader& Read) override {
    questionsOnly = true;
    if (Size == 0 || Size > SIZE_MAX / 2 || !Read) return Open(nullptr, 0);
    TPieceStream* stream = nullptr;
    try {
      slot->Streams.push_back(TPieceStream::Make(size_t(Size), Read));
      stream = slot->Streams.back().get();
    } catch (...) {
      opened = false;
      return lastError = LIBRAW_UNSUFFICIENT_MEMORY;
    }
    int32_t rc = OpenWith(stream->Data(), stream->Size(),
                          [stream](size_t At, size_t Count) { return stream->Fetch(At, Count); },
                          [&] { return raw->open_datastream(stream); });
    stream->Detach();
    if (rc == 0 && stream->Failed()) {
      // A piece that could not be read makes the answers worthless.
      opened = false;
      raw->recycle();
      rc = lastError = LIBRAW_IO_ERROR;
    }
    if (rc == 0) slot->Streams.erase(slot->Streams.begin(), slot->Streams.end() - 1);
    return rc;
  }

  // Both opens: plain pictures and claims beyond the limits are refused
  // before LibRaw sees the file, and what LibRaw opened is checked again.
  template <class OpenIt>
  int32_t OpenWith(const uint8_t* Data, size_t Size, const TFetch& Fetch, OpenIt OpenFile) {
    opened = false;
    thumbUnpacked = rawUnpacked = developed = false;
    lastError = 0;
    try {
      // Opening clears the last file's state itself, but keeps a stream of
      // its own from it unless that goes first.
      raw->recycle_datastream();
      if (Fetch) Fetch(0, 8);
      if (Data == nullptr || Size == 0 || IsPlainPicture(Data, Size)) {
        raw->recycle();
        return lastError = LIBRAW_FILE_UNSUPPORTED;
      }
      TTiffSizes tiff(Data, Size, Fetch);
      const bool isTiff = tiff.IsTiff();
      if (isTiff && !tiff.SizesWithinLimits()) {
        raw->recycle();
        return lastError = LIBRAW_TOO_BIG;
      }
      int rc = OpenFile();
      if (rc != LIBRAW_SUCCESS) return lastError = rc;
      // LibRaw now reads this file's stream alone: earlier ones may go.
      if (!Fetch) slot->Streams.clear();
      const libraw_image_sizes_t& s = raw->imgdata.sizes;
      int32_t w = 0, h = 0;
      OutputSize(w, h);
      if (!WithinLimits(s.raw_width, s.raw_height) || !WithinLimits(s.width, s.height) || !WithinLimits(w, h) ||
          s.raw_width == 0 || s.raw_height == 0) {
        raw->recycle();
        return lastError = LIBRAW_TOO_BIG;
      }
      const libraw_iparams_t& id = raw->imgdata.idata;
      if (isTiff && id.dng_version == 0 && id.maker_index == LIBRAW_CAMERAMAKER_Unknown) {
        raw->recycle();
        return lastError = LIBRAW_FILE_UNSUPPORTED;
      }
      opened = true;
      return 0;
    } catch (...) {
      touchedData = true;  // half-opened: not worth keeping
      return lastError = LIBRAW_UNSPECIFIED_ERROR;
    }
  }

  // The developed size: LibRaw's image size, halved for half-size
  // development of a mosaic, stretched to square pixels, sides swapped when
  // the flip turns it.
  void OutputSize(int32_t& Width, int32_t& Height) const {
    const libraw_image_sizes_t& s = raw->imgdata.sizes;
    const int shrink = raw->imgdata.idata.filters != 0 && raw->imgdata.params.half_size ? 1 : 0;
    double w = (s.width + shrink) >> shrink, h = (s.height + shrink) >> shrink;
    if (s.pixel_aspect > 0 && s.pixel_aspect != 1) {
      if (s.pixel_aspect < 1)
        h = std::floor(h / s.pixel_aspect + 0.5);
      else
        w = std::floor(w * s.pixel_aspect + 0.5);
    }
    const int flip = raw->imgdata.params.user_flip >= 0 ? raw->imgdata.params.user_flip : s.flip;
    Width = int32_t(std::min(w, 1e9));
    Height = int32_t(std::min(h, 1e9));
    if (flip & 4) std::swap(Width, Height);
  }

  int32_t OutputWidth() const override {
    if (!opened) return 0;
    int32_t w, h;
    OutputSize(w, h);
    return w;
  }
  int32_t OutputHeight() const override {
    if (!opened) return 0;
    int32_t w, h;
    OutputSize(w, h);
    return h;
  }
  int32_t SensorWidth() const override { return opened ? raw->imgdata.sizes.raw_width : 0; }
  int32_t SensorHeight() const override { return opened ? raw->imgdata.sizes.raw_height : 0; }
  int32_t ImageCount() const override { return opened ? int32_t(raw->imgdata.idata.raw_count) : 0; }

  std::string CameraName(int32_t Which) const override {
    if (!opened) return {};
    const libraw_iparams_t& id = raw->imgdata.idata;
    switch (Which) {
      case 0: return FixedText(id.make, sizeof id.make);
      case 1: return FixedText(id.model, sizeof id.model);
      case 2: return FixedText(id.software, sizeof id.software);
      default: return {};
    }
  }

  codecplugin::TRawCameraInfo CameraInfo() const override {
    codecplugin::TRawCameraInfo info;
    if (!opened) return info;
    info.Make = CameraName(0);
    info.Model = CameraName(1);
    info.Software = CameraName(2);
    return info;
  }

  codecplugin::TRawLensInfo LensInfo() const override {
    codecplugin::TRawLensInfo info;
    if (!opened) return info;
    const libraw_lensinfo_t& l = raw->imgdata.lens;
    info.MaxApertureValue = l.EXIF_MaxAp;
    info.LensMake = FixedText(l.LensMake, sizeof l.LensMake);
    info.LensModel = FixedText(l.Lens, sizeof l.Lens);
    info.LensSerialNumber = FixedText(l.LensSerial, sizeof l.LensSerial);
    info.FocalLengthIn35mmFilm = l.FocalLengthIn35mmFormat;
    return info;
  }

  codecplugin::TRawShootingInfo ShootingInfo() const override {
    codecplugin::TRawShootingInfo info;
    if (!opened) return info;
    const libraw_shootinginfo_t& s = raw->imgdata.shootinginfo;
    info.MeteringMode = s.MeteringMode;
    info.ExposureMode = s.ExposureMode;
    info.ExposureProgram = s.ExposureProgram;
    return info;
  }

  codecplugin::TRawOtherInfo OtherInfo() const override {
    codecplugin::TRawOtherInfo info;
    if (!opened) return info;
    const libraw_imgother_t& o = raw->imgdata.other;
    info.ISOSpeed = o.iso_speed;
    info.Shutter = o.shutter;
    info.Aperture = o.aperture;
    info.FocalLength = o.focal_len;
    info.Timestamp = int64_t(o.timestamp);
    info.Artist = FixedText(o.artist, sizeof o.artist);
    const libraw_gps_info_t& g = o.parsed_gps;
    for (int i = 0; i < 3; ++i) {
      info.GPS.Latitude[i] = g.latitude[i];
      info.GPS.Longitude[i] = g.longitude[i];
      info.GPS.TimeStamp[i] = g.gpstimestamp[i];
    }
    info.GPS.Altitude = g.altitude;
    info.GPS.AltitudeRef = g.altref;
    info.GPS.LatitudeRef = g.latref;
    info.GPS.LongitudeRef = g.longref;
    return info;
  }

  int32_t PreviewWidth() const override { return opened ? raw->imgdata.thumbnail.twidth : 0; }
  int32_t PreviewHeight() const override { return opened ? raw->imgdata.thumbnail.theight : 0; }
  int32_t Orientation() const override { return opened ? raw->imgdata.sizes.flip : 0; }

  int32_t Unpack(int32_t What) override {
    if (!opened || questionsOnly) return lastError = LIBRAW_OUT_OF_ORDER_CALL;
    touchedData = true;
    try {
      if (What == -1) {
        lastError = raw->unpack_thumb();
        thumbUnpacked = lastError == 0;
        return lastError;
      }
      if (What == 0) {
        developed = false;
        lastError = raw->unpack();
        rawUnpacked = lastError == 0;
        return lastError;
      }
      return lastError = LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE;
    } catch (...) {
      return lastError = LIBRAW_UNSPECIFIED_ERROR;
    }
  }

  std::unique_ptr<codecplugin::TRawImage> MakePreviewImage() override {
    if (!thumbUnpacked) {
      lastError = LIBRAW_OUT_OF_ORDER_CALL;
      return nullptr;
    }
    return MakeImage([this](int* rc) { return raw->dcraw_make_mem_thumb(rc); });
  }

  int32_t Process() override {
    // A development stopped half way leaves LibRaw able to make an image
    // of whatever it holds; only a finished one may be made.
    developed = false;
    if (!opened || !rawUnpacked) return lastError = LIBRAW_OUT_OF_ORDER_CALL;
    try {
      lastError = raw->dcraw_process();
      developed = lastError == 0;
      return lastError;
    } catch (...) {
      return lastError = LIBRAW_UNSPECIFIED_ERROR;
    }
  }

  std::unique_ptr<codecplugin::TRawImage> MakeOutputImage() override {
    if (!developed) {
      lastError = LIBRAW_OUT_OF_ORDER_CALL;
      return nullptr;
    }
    return MakeImage([this](int* rc) { return raw->dcraw_make_mem_image(rc); });
  }

  int32_t ErrorState() const override { return lastError; }

  // The stage LibRaw last reported, for the converter's percentages.
  enum LibRaw_progress Stage() const { return stage; }

protected:
  template <class Make>
  std::unique_ptr<codecplugin::TRawImage> MakeImage(Make MakeIt) {
    if (!opened) {
      lastError = LIBRAW_OUT_OF_ORDER_CALL;
      return nullptr;
    }
    libraw_processed_image_t* image = nullptr;
    try {
      int rc = 0;
      image = MakeIt(&rc);
      if (image == nullptr) {
        lastError = rc != 0 ? rc : LIBRAW_UNSPECIFIED_ERROR;
        return nullptr;
      }
      auto result = std::make_unique<TLibRawImage>(image);
      image = nullptr;
      lastError = 0;
      return result;
    } catch (...) {
      if (image != nullptr) LibRaw::dcraw_clear_mem(image);
      lastError = LIBRAW_UNSPECIFIED_ERROR;
      return nullptr;
    }
  }

  static int OnProgress(void* Data, enum LibRaw_progress Stage, int, int) {
    auto* self = static_cast<TLibRawProcessor*>(Data);
    self->stage = Stage;
    if (!self->progress) return 0;
    try {
      return self->progress() ? 1 : 0;
    } catch (...) {
      return 1;
    }
  }

  std::unique_ptr<TRawSlot> slot;
  LibRaw* raw;
  codecplugin::TRawProgress progress;
  enum LibRaw_progress stage = LIBRAW_PROGRESS_START;
  int32_t lastError = 0;
  bool opened = false;
  bool thumbUnpacked = false, rawUnpacked = false, developed = false;
  bool touchedData = false;  // unpacked something: not kept as the spare
  bool questionsOnly = false;  // opened in pieces: nothing to unpack
};


}  // namespace rawmodule
