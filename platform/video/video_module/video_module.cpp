// The video module: reading and writing video files with FFmpeg's
// libraries (libavformat, libavcodec, libswscale), which the programs load
// only when a video is opened (platform/video/video.cpp).
#include "platform/video/video.h"
#include "platform/video/video_module_api.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace video {

namespace {

// Frames larger than this are refused before anything is allocated for
// them: a crafted header must not make the reader ask for gigabytes.
constexpr int32_t kMaxSide = 16384;
constexpr int64_t kMaxPixels = int64_t(1) << 26;
// AVI; ASF (WMV); MPEG program, transport and elementary streams; MP4 and
// its family; Matroska.
constexpr const char* kContainers = "avi,asf,mpeg,mpegts,mpegvideo,mov,mp4,matroska";

// No single block the libraries ask for may pass this: a file of a few
// hundred bytes can claim tens of millions of samples in its tables, and the
// demuxer would build an index of gigabytes for them. The largest frame
// allowed (kMaxPixels) needs far less per plane.
constexpr size_t kMaxLibraryBlock = size_t(256) << 20;
// Pixels one frame read, or the open's decode of the stream, may decode
// (every frame counted at its full size): a clip of one key frame and a
// thousand frames after it must not make the read of its last frame run
// for a minute. Enough for 250 frames of 4K, 1,000 of HD, to the frame
// wanted from its key frame.
constexpr int64_t kDecodeBudget = int64_t(1) << 31;
// The open's check of the frame order decodes at most this many pixels.
constexpr int64_t kCheckBudget = int64_t(1) << 29;
// What the scan's decoding threads may hold in frames between them.
constexpr int64_t kScanThreadBytes = int64_t(512) << 20;

void PrepareLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The libraries report every damaged packet on stderr; our callers hear
    // of failures through their results instead.
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxLibraryBlock);
  });
}

std::string ErrorText(int Code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(Code, text, sizeof text);
  return text;
}

bool SizeAllowed(int Width, int Height) {
  return Width > 0 && Height > 0 && Width <= kMaxSide && Height <= kMaxSide &&
         int64_t(Width) * Height <= kMaxPixels;
}

// A memory buffer read through the libraries' I/O callbacks.
struct TMemSource {
  const uint8_t* Data = nullptr;
  int64_t Size = 0;
  int64_t Pos = 0;

  static int Read(void* Opaque, uint8_t* Buf, int BufSize) {
    auto* s = static_cast<TMemSource*>(Opaque);
    const int64_t n = std::min<int64_t>(BufSize, s->Size - s->Pos);
    if (n <= 0) return AVERROR_EOF;
    std::memcpy(Buf, s->Data + s->Pos, static_cast<size_t>(n));
    s->Pos += n;
    return static_cast<int>(n);
  }
  static int64_t Seek(void* Opaque, int64_t Offset, int Whence) {
    auto* s = static_cast<TMemSource*>(Opaque);
    int64_t base = 0;
    switch (Whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return s->Size;
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = s->Pos; break;
      case SEEK_END: base = s->Size; break;
      default: return AVERROR(EINVAL);
    }
    if (Offset > s->Size || Offset < -s->Size) return AVERROR(EINVAL);
    const int64_t pos = base + Offset;
    if (pos < 0 || pos > s->Size) return AVERROR(EINVAL);
    s->Pos = pos;
    return pos;
  }
};

// Rows of 3-byte pixels for the converter, which reads and writes whole
// vectors beyond a row's last pixel: each row aligned, and slack after the
// last one.
struct TPadded {
  TPadded(int Width, int Height)
      : Stride(FFALIGN(Width * 3, 64)), Bytes(static_cast<size_t>(Stride) * static_cast<size_t>(Height) + 256) {}
  uint8_t* Data() { return Bytes.data(); }
  uint8_t* Row(int y) { return Bytes.data() + static_cast<size_t>(Stride) * static_cast<size_t>(y); }
  int Stride;
  std::vector<uint8_t> Bytes;
};

struct TPacket {
  AVPacket* P = av_packet_alloc();
  ~TPacket() { av_packet_free(&P); }
};

struct TFrame {
  AVFrame* F = av_frame_alloc();
  ~TFrame() { av_frame_free(&F); }
};

// How a frame is turned for display, from the display matrix of the file
// or the frame: a phone held upright records its frames sideways and
// leaves the turn to the player. A source pixel (p, q) lands at
// (A p + C q, B p + D q), shifted back into the picture; A..D are -1, 0 or
// 1 (quarter turns and mirrors only, the matrix's scale ignored). The
// identity when there is no matrix or it turns by some other angle.
struct TOrientation {
  int A = 1, B = 0, C = 0, D = 1;

  bool Identity() const { return A == 1 && B == 0 && C == 0 && D == 1; }
  bool Transposes() const { return A == 0; }

  static TOrientation FromMatrix(const int32_t* Matrix) {
    TOrientation o;
    if (Matrix == nullptr) return o;
    const auto sign = [](int32_t v) { return (v > 0) - (v < 0); };
    const int a = sign(Matrix[0]), b = sign(Matrix[1]), c = sign(Matrix[3]), d = sign(Matrix[4]);
    const bool straight = b == 0 && c == 0 && a != 0 && d != 0;
    const bool across = a == 0 && d == 0 && b != 0 && c != 0;
    if (!straight && !across) return o;
    o.A = a;
    o.B = b;
    o.C = c;
    o.D = d;
    return o;
  }
};

const int32_t* StreamDisplayMatrix(const AVStream* Stream) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
  const AVPacketSideData* sd = av_packet_side_data_get(Stream->codecpar->coded_side_data,
                                                       Stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  if (sd == nullptr || sd->size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(sd->data);
#else
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(Stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data == nullptr || size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(data);
#endif
}

// ---- Reader --------------------------------------------------------------------------

struct TReader {
  std::string FileName;
  TMemSource Mem;
  bool FromMemory = false;

  AVFormatContext* Fmt = nullptr;
  AVIOContext* IO = nullptr;
  AVCodecContext* Dec = nullptr;
  SwsContext* Sws = nullptr;
  // What Sws was made for: it is made again when a frame differs.
  struct TSwsKey {
    int Width = 0, Height = 0, Format = AV_PIX_FMT_NONE, Space = AVCOL_SPC_UNSPECIFIED, Range = AVCOL_RANGE_UNSPECIFIED;
    bool operator==(const TSwsKey& o) const {
      return Width == o.Width && Height == o.Height && Format == o.Format && Space == o.Space && Range == o.Range;
    }
  } SwsKey;
  // The turn of the stream's display matrix; the frames and the size
  // reported are the turned ones, as players show them.
  TOrientation Turn;
  int Stream = -1;
  AVCodecID Codec = AV_CODEC_ID_NONE;

  int32_t Width = 0, Height = 0, Count = 0;
  double Delay = 0;
  // The frames in presentation order, as the decoder delivers them. Each
  // packet of the stream gets a tag, its number in decoding order, which the
  // decoder hands back as the pts of the frame the packet coded: a frame is
  // known by it whatever the container's own times are worth (AVI has none
  // of presentation, edit lists discard packets, a cut stream begins with
  // packets that decode to nothing). Tags[i] is frame i's tag; ByTag the
  // same pairs (tag, index) sorted by tag. When tags do not tell the frames
  // apart, frames are counted from the start instead.
  std::vector<int64_t> Tags;
  std::vector<std::pair<int64_t, int32_t>> ByTag;
  bool ByCount = false;
  // Key frames a seek can land on, by frame index: the packet to find after
  // the seek (its byte position) and the time to seek to.
  struct TKey {
    int32_t Index;
    int64_t Tag, Pos, Time;
  };
  std::vector<TKey> Keys;

  // Decoding position: what the decoder gave last, since the last seek.
  bool Positioned = false;  // the decoder runs on from a known place
  bool Drained = false;     // the end was reached; the decoder needs a reset
  int32_t LastIndex = -1;   // index of the frame given last
  int32_t Output = 0;       // frames given since the start (counting mode only)
  int64_t NextTag = 0;      // tag of the next packet of the stream
  int64_t SkipToPos = -1;   // after a seek: the key packet's position, packets before it are dropped
  int64_t SkipToTag = 0;    // and its tag
  bool FromStart = false;   // decoding since the start, not since a seek
  int64_t Spent = 0;        // pixels decoded for the frame read now (kDecodeBudget)
  bool OverBudget = false;

  ~TReader() { CloseInput(); }
  // The last frame decoded, handed out until the next call.
  TVideoFrame Last;

  void CloseInput() {
    sws_freeContext(Sws);
    Sws = nullptr;
    avcodec_free_context(&Dec);
    avformat_close_input(&Fmt);
    if (IO != nullptr) {
      av_freep(&IO->buffer);
      avio_context_free(&IO);
    }
  }

  bool OpenInput(std::string& Error) {
    Fmt = avformat_alloc_context();
    if (Fmt == nullptr) return Fail(Error, "out of memory");
    if (FromMemory) {
      Mem.Pos = 0;
      constexpr int kBufferSize = 32768;
      auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
      if (buffer == nullptr) return Fail(Error, "out of memory");
      IO = avio_alloc_context(buffer, kBufferSize, 0, &Mem, TMemSource::Read, nullptr, TMemSource::Seek);
      if (IO == nullptr) {
        av_free(buffer);
        return Fail(Error, "out of memory");
      }
      Fmt->pb = IO;
      Fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // Only the containers of the video types are opened: the libraries'
    // other demuxers (images, playlists, text, raw streams) have no place
    // here and would widen what a crafted file can reach.
    Fmt->format_whitelist = av_strdup(kContainers);
    // A name is a local file and nothing else: with the "file:" prefix and
    // only that protocol allowed, a name such as "concat:a|b" or one with
    // "://" in it cannot make the libraries open other files or connect.
    Fmt->protocol_whitelist = av_strdup("file");
    if (Fmt->format_whitelist == nullptr || Fmt->protocol_whitelist == nullptr) return Fail(Error, "out of memory");
    const std::string url = "file:" + FileName;
    int rc = avformat_open_input(&Fmt, FromMemory ? nullptr : url.c_str(), nullptr, nullptr);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    // Program streams declare their streams only as packets arrive.
    rc = avformat_find_stream_info(Fmt, nullptr);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    return true;
  }

  bool Fail(std::string& Error, const std::string& Text) {
    Error = Text;
    return false;
  }

  bool Open(std::string& Error) {
    PrepareLibraries();
    if (!OpenInput(Error)) return false;
    const AVCodec* codec = nullptr;
    Stream = av_find_best_stream(Fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (Stream < 0 || codec == nullptr) return Fail(Error, "no decodable video stream");
    AVStream* st = Fmt->streams[Stream];
    Codec = st->codecpar->codec_id;
    if (st->codecpar->width <= 0 || st->codecpar->height <= 0)
      return Fail(Error, "the video stream gives no frame size (its tables are damaged or too large to index)");
    if (!SizeAllowed(st->codecpar->width, st->codecpar->height)) return Fail(Error, "unsupported frame size");
    Width = st->codecpar->width;
    Height = st->codecpar->height;
    Turn = TOrientation::FromMatrix(StreamDisplayMatrix(st));
    if (Turn.Transposes()) std::swap(Width, Height);
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) Delay = 1000.0 * rate.den / rate.num;
    if (!std::isfinite(Delay) || Delay < 0) Delay = 0;
    if (!OpenDecoder(Dec, true, Error)) return false;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(Codec);
    const int props = desc != nullptr ? desc->props : AV_CODEC_PROP_REORDER;
    TScan mode = (props & AV_CODEC_PROP_INTRA_ONLY) ? TScan::Packets
                 : !(props & AV_CODEC_PROP_REORDER) ? TScan::PacketsChecked
                                                    : TScan::TimesChecked;
    bool trusted = true;
    if (!ScanStream(mode, trusted, Error)) return false;
    if (!trusted) {
      // The decoder's first frames disagree with the order the packets
      // promise: the whole stream is decoded once instead.
      if (!Rewind(Error) || !ScanStream(TScan::Decode, trusted, Error)) return false;
    }
    return Rewind(Error);
  }

  void DiscardOtherStreams() {
    for (unsigned i = 0; i < Fmt->nb_streams; ++i)
      if (static_cast<int>(i) != Stream) Fmt->streams[i]->discard = AVDISCARD_ALL;
  }

  // How the frame index is made. Packets: every packet a frame, in the
  // order read (intra-only codecs). PacketsChecked and TimesChecked: the
  // frames are the packets in their order read (codecs that never reorder)
  // or in the order of their presentation times, which the demuxer works
  // out where the container has none (AVI's times are those of decoding;
  // program streams time only some packets); the decoder's first frames
  // tell where the frames begin (a stream cut mid-way starts with packets
  // that decode to nothing) and whether the order holds. Decode: where it
  // does not, the whole stream is decoded once, as ffmpeg's count does, and
  // the frames listed in the order they come out.
  enum class TScan { Packets, PacketsChecked, TimesChecked, Decode };

  // The frame index. The containers' own counts are missing (Matroska,
  // program streams, ASF) or can be wrong (a truncated AVI still claims its
  // full length in its header), and packets are not always frames: a
  // packet the demuxer marks discarded (before an MP4 edit list's start) or
  // one that decodes to nothing (a stream cut mid-way) is none. Each packet
  // of the stream gets a tag, its number in decoding order, which the
  // decoder hands back as the pts of the frame the packet coded. Trusted is
  // cleared when a checked order does not hold.
  bool ScanStream(TScan Mode, bool& Trusted, std::string& Error) {
    Trusted = true;
    Tags.clear();
    ByTag.clear();
    Keys.clear();
    DiscardOtherStreams();
    TPacket pkt;
    TFrame frame;
    if (pkt.P == nullptr || frame.F == nullptr) return Fail(Error, "out of memory");
    // A damaged frame still takes its place: the scan's decoder patches it
    // up, the reads' decoder refuses it.
    struct TScanDecoder {
      AVCodecContext* C = nullptr;
      ~TScanDecoder() { avcodec_free_context(&C); }
    } scanner;
    const bool checked = Mode == TScan::PacketsChecked || Mode == TScan::TimesChecked;
    if (Mode != TScan::Packets && !OpenDecoder(scanner.C, false, Error)) return false;
    AVCodecContext* scan = scanner.C;
    // Presentation times for the packets that have none, from their kinds
    // and decoding times (the input is opened again after the scan).
    if (Mode == TScan::TimesChecked) Fmt->flags |= AVFMT_FLAG_GENPTS;
    // The checked orders decode this many frames (fewer of huge ones).
    constexpr size_t kCheckedFrames = 16;
    bool decoding = scan != nullptr;
    struct TKeyPacket {
      int64_t Tag, Pos, Time;
    };
    std::vector<TKeyPacket> keyPackets;
    std::vector<int64_t> positions;
    // What the packets promise (checked orders): (presentation time or tag,
    // tag) of each packet not discarded.
    std::vector<std::pair<int64_t, int64_t>> promised;
    // Tags of the frames the scan's decoder gave, in order.
    std::vector<int64_t> decoded;
    bool untagged = false;
    int64_t tag = 0;
    int64_t spent = 0;
    const auto receive = [&] {
      while (avcodec_receive_frame(scan, frame.F) == 0) {
        spent += int64_t(frame.F->width) * frame.F->height;
        if (frame.F->pts == AV_NOPTS_VALUE) untagged = true;
        if (!(frame.F->flags & AV_FRAME_FLAG_DISCARD) && decoded.size() < INT32_MAX) decoded.push_back(frame.F->pts);
        av_frame_unref(frame.F);
      }
    };
    while (av_read_frame(Fmt, pkt.P) >= 0) {
      if (pkt.P->stream_index == Stream && pkt.P->size > 0) {
        const bool discard = (pkt.P->flags & AV_PKT_FLAG_DISCARD) != 0;
        const int64_t time = pkt.P->dts != AV_NOPTS_VALUE ? pkt.P->dts : pkt.P->pts;
        if ((pkt.P->flags & AV_PKT_FLAG_KEY) && !discard) keyPackets.push_back({tag, pkt.P->pos, time});
        positions.push_back(pkt.P->pos);
        if (Mode == TScan::Packets) {
          if (!discard && Tags.size() < INT32_MAX) Tags.push_back(tag);
        } else if (checked && !discard && promised.size() < INT32_MAX) {
          // A packet without a time leaves the order to the decoder.
          if (Mode == TScan::TimesChecked && pkt.P->pts == AV_NOPTS_VALUE) Trusted = false;
          promised.emplace_back(Mode == TScan::TimesChecked ? pkt.P->pts : tag, tag);
        }
        if (decoding) {
          pkt.P->pts = tag;
          pkt.P->dts = AV_NOPTS_VALUE;
          // Damage shows in the reads; here the frame is only counted.
          avcodec_send_packet(scan, pkt.P);
          receive();
          if (checked && (decoded.size() >= kCheckedFrames || spent > kCheckBudget)) decoding = false;
          if (spent > kDecodeBudget) {
            av_packet_unref(pkt.P);
            return Fail(Error, "decoding budget exceeded: the order of the frames needs more than " +
                                   std::to_string(kDecodeBudget) + " pixels decoded");
          }
        }
        ++tag;
      }
      av_packet_unref(pkt.P);
      if (!Trusted) return true;
    }
    if (decoding) {
      avcodec_send_packet(scan, nullptr);
      receive();
    }
    if (Mode == TScan::Decode) {
      Tags = std::move(decoded);
    } else if (checked) {
      // The frames in the promised order from the first one the decoder
      // gave; the decoder's frames must follow the same order.
      std::stable_sort(promised.begin(), promised.end());
      const auto first = decoded.empty() ? promised.end()
                                         : std::find_if(promised.begin(), promised.end(),
                                                        [&](const auto& p) { return p.second == decoded[0]; });
      if (first == promised.end() || static_cast<size_t>(promised.end() - first) < decoded.size()) {
        Trusted = decoded.empty() && promised.empty();
        if (!Trusted) return true;
      }
      for (size_t i = 0; i < decoded.size(); ++i)
        if (first[static_cast<ptrdiff_t>(i)].second != decoded[i]) {
          Trusted = false;
          return true;
        }
      for (auto p = first; p != promised.end(); ++p) Tags.push_back(p->second);
    }
    if (Tags.empty()) return Fail(Error, "the video stream holds no frames");
    Count = static_cast<int32_t>(Tags.size());
    ByTag.reserve(Tags.size());
    for (size_t i = 0; i < Tags.size(); ++i) ByTag.emplace_back(Tags[i], static_cast<int32_t>(i));
    std::sort(ByTag.begin(), ByTag.end());
    const auto sameTag = [](const auto& a, const auto& b) { return a.first == b.first; };
    ByCount = untagged || std::adjacent_find(ByTag.begin(), ByTag.end(), sameTag) != ByTag.end();
    if (ByCount) return true;
    // A key frame serves a seek for frame i when every frame from its own on
    // comes from its packet or later ones, and the packet can be recognised
    // after the seek by its position: no other packet has it (a program
    // stream gives small frames that share a block the block's position).
    std::sort(positions.begin(), positions.end());
    std::vector<int64_t> lowestFrom(Tags.size());
    int64_t lowest = INT64_MAX;
    for (size_t i = Tags.size(); i-- > 0;) lowestFrom[i] = lowest = std::min(lowest, Tags[i]);
    for (const TKeyPacket& k : keyPackets) {
      const int32_t index = IndexOf(k.Tag);
      const auto same = std::equal_range(positions.begin(), positions.end(), k.Pos);
      if (index < 0 || k.Pos < 0 || k.Time == AV_NOPTS_VALUE || same.second - same.first != 1 ||
          lowestFrom[static_cast<size_t>(index)] < k.Tag)
        continue;
      Keys.push_back({index, k.Tag, k.Pos, k.Time});
    }
    std::sort(Keys.begin(), Keys.end(), [](const TKey& a, const TKey& b) { return a.Index < b.Index; });
    return true;
  }

  // The index of the frame with tag Tag; -1 for a frame the scan did not list.
  int32_t IndexOf(int64_t Tag) const {
    const auto at = std::lower_bound(ByTag.begin(), ByTag.end(), std::make_pair(Tag, INT32_MIN));
    return at != ByTag.end() && at->first == Tag ? at->second : -1;
  }

  bool OpenDecoder(AVCodecContext*& Ctx, bool Strict, std::string& Error) {
    AVStream* st = Fmt->streams[Stream];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return Fail(Error, "no decoder for the video stream");
    Ctx = avcodec_alloc_context3(codec);
    if (Ctx == nullptr) return Fail(Error, "out of memory");
    int rc = avcodec_parameters_to_context(Ctx, st->codecpar);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    Ctx->max_pixels = kMaxPixels;
    if (Strict) {
      Ctx->thread_count = 1;
    } else {
      // The scan only needs the order of the frames: the pixels are left
      // half made, on every core, as many as the frames they hold allow.
      const int64_t frameBytes = std::max<int64_t>(1, int64_t(st->codecpar->width) * st->codecpar->height * 3);
      const int64_t threads = kScanThreadBytes / frameBytes;
      Ctx->thread_count = threads >= 16 ? 0 : static_cast<int>(std::max<int64_t>(1, threads));
      Ctx->skip_idct = AVDISCARD_ALL;
      Ctx->skip_loop_filter = AVDISCARD_ALL;
    }
    // Damage is an error, not a picture patched up from its neighbours.
    if (Strict) Ctx->err_recognition |= AV_EF_EXPLODE;
    Ctx->pkt_timebase = st->time_base;
    rc = avcodec_open2(Ctx, codec, nullptr);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    return true;
  }

  // Back to the first packet. Demuxers differ in how well they seek back to
  // the start; opening the input again always works.
  bool Rewind(std::string& Error) {
    avformat_close_input(&Fmt);
    if (IO != nullptr) {
      av_freep(&IO->buffer);
      avio_context_free(&IO);
    }
    if (!OpenInput(Error)) return false;
    if (Stream >= static_cast<int>(Fmt->nb_streams) || Fmt->streams[Stream]->codecpar->codec_id != Codec)
      return Fail(Error, "the video stream changed");
    DiscardOtherStreams();
    avcodec_flush_buffers(Dec);
    Positioned = true;
    Drained = false;
    LastIndex = -1;
    Output = 0;
    NextTag = 0;
    SkipToPos = -1;
    FromStart = true;
    return true;
  }

  bool SeekTo(const TKey& Key) {
    if (av_seek_frame(Fmt, Stream, Key.Time, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(Dec);
    Positioned = true;
    Drained = false;
    LastIndex = -1;
    SkipToPos = Key.Pos;
    SkipToTag = Key.Tag;
    FromStart = false;
    return true;
  }

  // Next frame out of the decoder and its index; False at the end or on
  // damage of a packet. A damaged frame comes out with Damaged set: it
  // matters only when it is the frame wanted.
  bool NextFrame(AVFrame* Frame, int32_t& Index, bool& Damaged, std::string& Error) {
    TPacket pkt;
    if (pkt.P == nullptr) return Fail(Error, "out of memory");
    for (;;) {
      int rc = avcodec_receive_frame(Dec, Frame);
      if (rc == 0) {
        Spent += int64_t(Frame->width) * Frame->height;
        if (Spent > kDecodeBudget) {
          OverBudget = true;
          av_frame_unref(Frame);
          return Fail(Error, "decoding budget exceeded: more than " + std::to_string(kDecodeBudget) +
                                 " pixels decoded to reach the frame");
        }
        Damaged = (Frame->flags & AV_FRAME_FLAG_CORRUPT) || Frame->decode_error_flags != 0;
        Index = ByCount ? Output++ : IndexOf(Frame->pts);
        // Frames the index does not list (those of discarded packets) are
        // not frames of the video.
        if (Index < 0 || (Frame->flags & AV_FRAME_FLAG_DISCARD)) {
          av_frame_unref(Frame);
          continue;
        }
        LastIndex = Index;
        return true;
      }
      if (rc == AVERROR_EOF) {
        Drained = true;
        return Fail(Error, "end of the stream");
      }
      if (rc != AVERROR(EAGAIN)) return Fail(Error, "damaged frame: " + ErrorText(rc));
      // The decoder wants input.
      for (;;) {
        rc = av_read_frame(Fmt, pkt.P);
        if (rc < 0) {
          avcodec_send_packet(Dec, nullptr);
          break;
        }
        if (pkt.P->stream_index == Stream && pkt.P->size > 0) {
          if (SkipToPos >= 0) {
            // A seek lands before the key frame; what comes before it is
            // not decoded.
            if (pkt.P->pos != SkipToPos) {
              av_packet_unref(pkt.P);
              continue;
            }
            SkipToPos = -1;
            NextTag = SkipToTag;
          }
          pkt.P->pts = NextTag++;
          pkt.P->dts = AV_NOPTS_VALUE;
          const bool corrupt = (pkt.P->flags & AV_PKT_FLAG_CORRUPT) != 0;
          rc = corrupt ? AVERROR_INVALIDDATA : avcodec_send_packet(Dec, pkt.P);
          av_packet_unref(pkt.P);
          if (rc < 0 && rc != AVERROR(EAGAIN)) return Fail(Error, "damaged frame: " + ErrorText(rc));
          break;
        }
        av_packet_unref(pkt.P);
      }
    }
  }

  // A converter from the frame's layout to BGR that reads the samples with
  // the frame's own matrix and range: HD video is BT.709, and read as
  // BT.601 its colours drift (a red of 253 comes out 230). Untagged frames
  // keep the converter's default, BT.601, as the ffmpeg tool does; so do
  // the range of the full-range "J" layouts and of grey.
  bool Converter(const AVFrame* Frame) {
    const TSwsKey key{Frame->width, Frame->height, Frame->format, Frame->colorspace, Frame->color_range};
    if (Sws != nullptr && key == SwsKey) return true;
    sws_freeContext(Sws);
    SwsKey = key;
    Sws = sws_getContext(Frame->width, Frame->height, static_cast<AVPixelFormat>(Frame->format), Frame->width,
                         Frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (Sws == nullptr) return false;
    int *inTable = nullptr, *outTable = nullptr;
    int inFull = 0, outFull = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(Sws, &inTable, &inFull, &outTable, &outFull, &brightness, &contrast, &saturation) < 0)
      return true;  // a converter that takes no colour details
    if (Frame->color_range == AVCOL_RANGE_JPEG) inFull = 1;
    if (Frame->color_range == AVCOL_RANGE_MPEG) inFull = 0;
    // Unknown matrices give the default.
    const int* matrix = sws_getCoefficients(Frame->colorspace);
    sws_setColorspaceDetails(Sws, matrix, inFull, outTable, 1, brightness, contrast, saturation);
    return true;
  }

  bool Convert(const AVFrame* Frame, TVideoFrame& Out, std::string& Error) {
    if (!SizeAllowed(Frame->width, Frame->height)) return Fail(Error, "unsupported frame size");
    const auto format = static_cast<AVPixelFormat>(Frame->format);
    if (format == AV_PIX_FMT_NONE || !sws_isSupportedInput(format)) return Fail(Error, "unsupported pixel layout");
    if (!Converter(Frame)) return Fail(Error, "unsupported pixel layout");
    // The converter writes whole vectors, past the end of a row: it gets
    // padded rows of its own, copied out tight.
    TPadded rows(Frame->width, Frame->height);
    uint8_t* dst[4] = {rows.Data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {rows.Stride, 0, 0, 0};
    if (sws_scale(Sws, Frame->data, Frame->linesize, 0, Frame->height, dst, dstStride) != Frame->height)
      return Fail(Error, "conversion failed");
    // A matrix on the frame itself counts only when the stream has none.
    TOrientation turn = Turn;
    if (turn.Identity()) {
      const AVFrameSideData* sd = av_frame_get_side_data(Frame, AV_FRAME_DATA_DISPLAYMATRIX);
      if (sd != nullptr && sd->size >= 9 * sizeof(int32_t))
        turn = TOrientation::FromMatrix(reinterpret_cast<const int32_t*>(sd->data));
    }
    const int w = Frame->width, h = Frame->height;
    Out.Width = turn.Transposes() ? h : w;
    Out.Height = turn.Transposes() ? w : h;
    const size_t row = static_cast<size_t>(Out.Width) * 3;
    Out.Bgr.resize(row * static_cast<size_t>(Out.Height));
    if (turn.Identity()) {
      for (int y = 0; y < h; ++y) std::memcpy(Out.Bgr.data() + row * static_cast<size_t>(y), rows.Row(y), row);
      return true;
    }
    // Where pixel (0, 0) lands, and the steps along a source row and down a
    // source column, in output pixels.
    const ptrdiff_t x0 = (turn.A < 0 ? w - 1 : 0) + (turn.C < 0 ? h - 1 : 0);
    const ptrdiff_t y0 = (turn.B < 0 ? w - 1 : 0) + (turn.D < 0 ? h - 1 : 0);
    const ptrdiff_t stepP = turn.A + ptrdiff_t(turn.B) * Out.Width;
    const ptrdiff_t stepQ = turn.C + ptrdiff_t(turn.D) * Out.Width;
    for (int q = 0; q < h; ++q) {
      const uint8_t* src = rows.Row(q);
      ptrdiff_t at = x0 + y0 * Out.Width + stepQ * q;
      for (int p = 0; p < w; ++p, at += stepP, src += 3) std::memcpy(Out.Bgr.data() + at * 3, src, 3);
    }
    return true;
  }

  // Decodes on from where the decoder stands to frame Index. False when the
  // frame cannot be had from here: the end or a later frame came first, or
  // damage.
  bool DecodeTo(int32_t Index, AVFrame* Frame, std::string& Error) {
    for (;;) {
      int32_t at = -1;
      bool damaged = false;
      if (!NextFrame(Frame, at, damaged, Error)) {
        Positioned = false;
        return false;
      }
      if (at == Index && !damaged) return true;
      if (at >= Index) {
        Positioned = false;
        return Fail(Error, at == Index ? "damaged frame" : "frame not found");
      }
    }
  }

  bool Seek(int32_t Index, AVFrame* Frame, std::string& Error) {
    // The last key frame at or before the frame.
    auto key = std::upper_bound(Keys.begin(), Keys.end(), Index, [](int32_t i, const TKey& k) { return i < k.Index; });
    const bool keyFound = key != Keys.begin();
    const bool runOn =
        Positioned && !Drained && LastIndex < Index && (!keyFound || LastIndex + 1 >= std::prev(key)->Index);
    if (runOn || (keyFound && SeekTo(*std::prev(key)))) {
      const bool fromStart = runOn ? FromStart : false;
      if (DecodeTo(Index, Frame, Error)) return true;
      if (fromStart || OverBudget) return false;
      // A key frame's own damage stays damage from wherever it is decoded.
      if (!runOn && std::prev(key)->Index == Index && LastIndex == Index) return false;
      // A seek can land past the key frame, and the frames after it can run
      // into the end or need what came before it: once more from the start.
    }
    return Rewind(Error) && DecodeTo(Index, Frame, Error);
  }

  // Frame Index into Last; on failure Last is left empty.
  bool Read(int32_t Index, std::string& Error) {
    Last = TVideoFrame();
    if (Index < 0 || Index >= Count) return Fail(Error, "frame index out of range");
    TFrame frame;
    if (frame.F == nullptr) return Fail(Error, "out of memory");
    Spent = 0;
    OverBudget = false;
    if (Seek(Index, frame.F, Error) && Convert(frame.F, Last, Error)) return true;
    Last = TVideoFrame();
    return false;
  }
};

// ---- Writer --------------------------------------------------------------------------

struct TWriter {
  AVFormatContext* Out = nullptr;
  AVCodecContext* Enc = nullptr;
  AVStream* St = nullptr;
  SwsContext* Sws = nullptr;
  AVFrame* Frame = nullptr;
  int64_t Next = 0;
  bool HeaderWritten = false;
  bool Finished = false;

  ~TWriter() {
    if (HeaderWritten && !Finished) av_write_trailer(Out);
    if (Out != nullptr && !(Out->oformat->flags & AVFMT_NOFILE)) avio_closep(&Out->pb);
    avformat_free_context(Out);
    avcodec_free_context(&Enc);
    sws_freeContext(Sws);
    av_frame_free(&Frame);
  }

  bool Fail(std::string& Error, const std::string& Text) {
    Error = Text;
    return false;
  }

  bool Open(const std::string& FileName, int32_t Width, int32_t Height, double FrameDelay, std::string& Error) {
    PrepareLibraries();
    if (!SizeAllowed(Width, Height)) return Fail(Error, "unsupported frame size");
    int rc = avformat_alloc_output_context2(&Out, nullptr, "avi", FileName.c_str());
    if (rc < 0 || Out == nullptr) return Fail(Error, "no AVI muxer");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return Fail(Error, "no Motion JPEG encoder");
    Enc = avcodec_alloc_context3(codec);
    if (Enc == nullptr) return Fail(Error, "out of memory");
    // Whole milliseconds between frames; the AVI header stores the rate
    // as this ratio.
    double delay = std::isfinite(FrameDelay) ? std::round(FrameDelay) : 0;
    const int ms = static_cast<int>(std::clamp(delay, 1.0, 3600000.0));
    Enc->time_base = av_make_q(ms, 1000);
    av_reduce(&Enc->time_base.num, &Enc->time_base.den, ms, 1000, INT32_MAX);
    Enc->framerate = av_inv_q(Enc->time_base);
    Enc->width = Width;
    Enc->height = Height;
    // Full-range 4:2:0 is the Motion JPEG every player decodes.
    Enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
    Enc->color_range = AVCOL_RANGE_JPEG;
    Enc->flags |= AV_CODEC_FLAG_QSCALE;
    Enc->global_quality = FF_QP2LAMBDA * 2;
    Enc->thread_count = 1;
    if (Out->oformat->flags & AVFMT_GLOBALHEADER) Enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(Enc, codec, nullptr);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    St = avformat_new_stream(Out, nullptr);
    if (St == nullptr) return Fail(Error, "out of memory");
    St->time_base = Enc->time_base;
    St->avg_frame_rate = Enc->framerate;
    rc = avcodec_parameters_from_context(St->codecpar, Enc);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    rc = avio_open(&Out->pb, ("file:" + FileName).c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    rc = avformat_write_header(Out, nullptr);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    HeaderWritten = true;
    Frame = av_frame_alloc();
    if (Frame == nullptr) return Fail(Error, "out of memory");
    Frame->format = Enc->pix_fmt;
    Frame->width = Width;
    Frame->height = Height;
    Frame->color_range = AVCOL_RANGE_JPEG;
    rc = av_frame_get_buffer(Frame, 0);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    Sws = sws_getContext(Width, Height, AV_PIX_FMT_BGR24, Width, Height, Enc->pix_fmt, SWS_BICUBIC, nullptr,
                         nullptr, nullptr);
    if (Sws == nullptr) return Fail(Error, "no conversion to the encoder's layout");
    return true;
  }

  // Moves what the encoder has finished into the file.
  bool Drain(std::string& Error) {
    TPacket pkt;
    if (pkt.P == nullptr) return Fail(Error, "out of memory");
    for (;;) {
      int rc = avcodec_receive_packet(Enc, pkt.P);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return Fail(Error, ErrorText(rc));
      av_packet_rescale_ts(pkt.P, Enc->time_base, St->time_base);
      pkt.P->stream_index = St->index;
      rc = av_interleaved_write_frame(Out, pkt.P);
      if (rc < 0) return Fail(Error, ErrorText(rc));
    }
  }

  bool Write(const uint8_t* Bgr, ptrdiff_t Stride, std::string& Error) {
    if (Finished) return Fail(Error, "the file is finished");
    if (Stride <= 0 || Stride > INT32_MAX) return Fail(Error, "bad row stride");
    int rc = av_frame_make_writable(Frame);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    const size_t row = static_cast<size_t>(Enc->width) * 3;
    if (static_cast<size_t>(Stride) < row) return Fail(Error, "bad row stride");
    TPadded rows(Enc->width, Enc->height);
    for (int y = 0; y < Enc->height; ++y) std::memcpy(rows.Row(y), Bgr + Stride * y, row);
    const uint8_t* src[4] = {rows.Data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {rows.Stride, 0, 0, 0};
    if (sws_scale(Sws, src, srcStride, 0, Enc->height, Frame->data, Frame->linesize) != Enc->height)
      return Fail(Error, "conversion failed");
    Frame->pts = Next++;
    rc = avcodec_send_frame(Enc, Frame);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    return Drain(Error);
  }

  bool Finish(std::string& Error) {
    if (Finished) return true;
    int rc = avcodec_send_frame(Enc, nullptr);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    if (!Drain(Error)) return false;
    Finished = true;
    rc = av_write_trailer(Out);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    rc = avio_closep(&Out->pb);
    if (rc < 0) return Fail(Error, ErrorText(rc));
    return true;
  }
};

// ---- The exported table -------------------------------------------------------------

void CopyError(const std::string& Text, char* Error, size_t ErrorSize) {
  if (Error == nullptr || ErrorSize == 0) return;
  const size_t n = std::min(Text.size(), ErrorSize - 1);
  std::memcpy(Error, Text.data(), n);
  Error[n] = '\0';
}

// Nothing thrown (allocation failures included) leaves the module.
template <typename F>
auto Guard(char* Error, size_t ErrorSize, decltype(std::declval<F>()()) Failed, F Work) {
  try {
    return Work();
  } catch (const std::exception& e) {
    CopyError(e.what(), Error, ErrorSize);
  } catch (...) {
    CopyError("unexpected failure", Error, ErrorSize);
  }
  return Failed;
}

void* OpenReader(std::unique_ptr<TReader> Reader, char* Error, size_t ErrorSize) {
  std::string error;
  if (!Reader->Open(error)) {
    CopyError(error, Error, ErrorSize);
    return nullptr;
  }
  return Reader.release();
}

void* ApiOpenFile(const char* FileName, char* Error, size_t ErrorSize) {
  return Guard(Error, ErrorSize, static_cast<void*>(nullptr), [&]() -> void* {
    auto reader = std::make_unique<TReader>();
    reader->FileName = FileName != nullptr ? FileName : "";
    return OpenReader(std::move(reader), Error, ErrorSize);
  });
}

void* ApiOpenBuffer(const uint8_t* Data, size_t Size, char* Error, size_t ErrorSize) {
  return Guard(Error, ErrorSize, static_cast<void*>(nullptr), [&]() -> void* {
    if (Data == nullptr || Size == 0 || Size > static_cast<size_t>(INT64_MAX)) {
      CopyError("empty buffer", Error, ErrorSize);
      return nullptr;
    }
    auto reader = std::make_unique<TReader>();
    reader->FromMemory = true;
    reader->Mem.Data = Data;
    reader->Mem.Size = static_cast<int64_t>(Size);
    return OpenReader(std::move(reader), Error, ErrorSize);
  });
}

void ApiClose(void* Reader) { delete static_cast<TReader*>(Reader); }

void ApiInfo(void* Reader, int32_t* Width, int32_t* Height, int32_t* FrameCount, double* FrameDelay) {
  const auto* r = static_cast<const TReader*>(Reader);
  *Width = r->Width;
  *Height = r->Height;
  *FrameCount = r->Count;
  *FrameDelay = r->Delay;
}

int32_t ApiReadFrame(void* Reader, int32_t Index, int32_t* Width, int32_t* Height, const uint8_t** Bgr, char* Error,
                     size_t ErrorSize) {
  return Guard(Error, ErrorSize, int32_t(0), [&]() -> int32_t {
    auto* r = static_cast<TReader*>(Reader);
    std::string error;
    if (!r->Read(Index, error)) {
      CopyError(error, Error, ErrorSize);
      return 0;
    }
    *Width = r->Last.Width;
    *Height = r->Last.Height;
    *Bgr = r->Last.Bgr.data();
    return 1;
  });
}

void* ApiCreateWriter(const char* FileName, int32_t Width, int32_t Height, double FrameDelay, char* Error,
                      size_t ErrorSize) {
  return Guard(Error, ErrorSize, static_cast<void*>(nullptr), [&]() -> void* {
    auto writer = std::make_unique<TWriter>();
    std::string error;
    if (!writer->Open(FileName != nullptr ? FileName : "", Width, Height, FrameDelay, error)) {
      CopyError(error, Error, ErrorSize);
      return nullptr;
    }
    return writer.release();
  });
}

int32_t ApiWriteFrame(void* Writer, const uint8_t* Bgr, ptrdiff_t Stride, char* Error, size_t ErrorSize) {
  return Guard(Error, ErrorSize, int32_t(0), [&]() -> int32_t {
    std::string error;
    if (static_cast<TWriter*>(Writer)->Write(Bgr, Stride, error)) return 1;
    CopyError(error, Error, ErrorSize);
    return 0;
  });
}

int32_t ApiFinish(void* Writer, char* Error, size_t ErrorSize) {
  return Guard(Error, ErrorSize, int32_t(0), [&]() -> int32_t {
    std::string error;
    if (static_cast<TWriter*>(Writer)->Finish(error)) return 1;
    CopyError(error, Error, ErrorSize);
    return 0;
  });
}

void ApiCloseWriter(void* Writer) { delete static_cast<TWriter*>(Writer); }

constexpr TVideoModuleApi kApi = {
    kVideoModuleApiVersion, ApiOpenFile,     ApiOpenBuffer, ApiClose,  ApiInfo,
    ApiReadFrame,           ApiCreateWriter, ApiWriteFrame, ApiFinish, ApiCloseWriter,
};

}  // namespace

}  // namespace video

extern "C" __attribute__((visibility("default"))) const video::TVideoModuleApi* tolvane_video_api() {
  return &video::kApi;
}
