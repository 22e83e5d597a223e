// The container's snapshot: every image's pixels, every record and,
// optionally, every image's parameters in one stream.
//
//   Int32 16, "MULTIBMPSNAPSHOT", Byte version (133), Int32 102,
//   Byte compressed, then the body, a zlib stream when compressed:
//   Int32 Count, Byte parameters flag, the image list's stream form,
//   Count records (each followed by its parameters with the flag).
//
// Reading trusts no count: magic length, image indexes and string lengths
// are checked against the list and against what the stream can still
// deliver, and a compressed body is inflated only as it is read.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "foundation/stream_strings.h"
#include "io/multi_bitmap.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

const std::string kSnapshotMagic = "MULTIBMPSNAPSHOT";
constexpr uint8_t kSnapshotVersion = 133;
constexpr int32_t kSnapshotMark = 102;
constexpr int64_t kZBufferSize = 64 * 1024;
// Deflate cannot expand data by more than this factor, so the compressed
// bytes left bound what an inflating stream can still deliver.
constexpr int64_t kMaxInflateRatio = 1032;

[[noreturn]] void RaiseCorrupt() { throw EBLException("File stream is corrupt"); }

// Writes a zlib stream (RFC 1950, default level, 15-bit window) into Dest.
class TZCompressStream : public vcl::TStream {
public:
  explicit TZCompressStream(vcl::TStream& Dest) : fDest(Dest), fOut(static_cast<size_t>(kZBufferSize)) {
    if (deflateInit2(&fZ, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw EBLException("Compression error");
  }
  ~TZCompressStream() override { deflateEnd(&fZ); }
  TZCompressStream(const TZCompressStream&) = delete;
  TZCompressStream& operator=(const TZCompressStream&) = delete;

  int64_t Read(void*, int64_t) override { throw vcl::EReadError("Compression streams cannot be read"); }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    int64_t left = Count;
    auto* p = static_cast<const uint8_t*>(Buffer);
    while (left > 0) {
      const auto step = static_cast<uInt>(std::min<int64_t>(left, std::numeric_limits<uInt>::max() / 2));
      fZ.next_in = const_cast<Bytef*>(p);
      fZ.avail_in = step;
      Pump(Z_NO_FLUSH);
      p += step;
      left -= step;
    }
    fTotal += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    return (Offset == 0 && Origin == vcl::soCurrent) ? fTotal : -1;
  }
  int64_t Size() override { return fTotal; }
  void Finish() {
    if (fFinished) return;
    fZ.next_in = nullptr;
    fZ.avail_in = 0;
    Pump(Z_FINISH);
    fFinished = true;
  }

private:
  void Pump(int Flush) {
    for (;;) {
      fZ.next_out = fOut.data();
      fZ.avail_out = static_cast<uInt>(fOut.size());
      const int rc = deflate(&fZ, Flush);
      if (rc == Z_STREAM_ERROR) throw EBLException("Compression error");
      const size_t have = fOut.size() - fZ.avail_out;
      if (have > 0) fDest.WriteBuffer(fOut.data(), static_cast<int64_t>(have));
      if (Flush == Z_FINISH ? rc == Z_STREAM_END : (fZ.avail_in == 0 && fZ.avail_out != 0)) break;
    }
  }

  vcl::TStream& fDest;
  z_stream fZ{};
  std::vector<uint8_t> fOut;
  int64_t fTotal = 0;
  bool fFinished = false;
};

// Reads a zlib stream from Source's position on. Position is the count of
// bytes inflated; Size is the most the stream can still deliver (what the
// compressed rest can inflate to), so readers that bound counts by what
// remains get a bound that holds. Forward seeks skip.
class TZDecompressStream : public vcl::TStream {
public:
  explicit TZDecompressStream(vcl::TStream& Source)
      : fSource(Source), fIn(static_cast<size_t>(kZBufferSize)) {
    if (inflateInit2(&fZ, 15) != Z_OK) throw EBLException("Decompression error");
  }
  ~TZDecompressStream() override { inflateEnd(&fZ); }
  TZDecompressStream(const TZDecompressStream&) = delete;
  TZDecompressStream& operator=(const TZDecompressStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override {
    if (Count <= 0 || fEnded) return 0;
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count && !fEnded) {
      if (fZ.avail_in == 0) {
        const int64_t got = fSource.Read(fIn.data(), static_cast<int64_t>(fIn.size()));
        if (got <= 0) break;  // truncated: the caller sees a short read
        fZ.next_in = fIn.data();
        fZ.avail_in = static_cast<uInt>(got);
      }
      const auto step = static_cast<uInt>(std::min<int64_t>(Count - done, std::numeric_limits<uInt>::max() / 2));
      fZ.next_out = out + done;
      fZ.avail_out = step;
      const int rc = inflate(&fZ, Z_NO_FLUSH);
      done += step - fZ.avail_out;
      if (rc == Z_STREAM_END) {
        fEnded = true;
      } else if (rc == Z_BUF_ERROR) {
        if (fZ.avail_in != 0) break;
      } else if (rc != Z_OK) {
        throw EBLException("Decompression error");
      }
    }
    fTotal += done;
    return done;
  }
  int64_t Write(const void*, int64_t) override { throw vcl::EWriteError("Decompression streams cannot be written"); }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    int64_t target = -1;
    if (Origin == vcl::soCurrent) target = fTotal + Offset;
    if (Origin == vcl::soBeginning) target = Offset;
    if (target < fTotal) return -1;
    uint8_t scratch[4096];
    while (fTotal < target) {
      const int64_t got = Read(scratch, std::min<int64_t>(target - fTotal, sizeof scratch));
      if (got <= 0) return -1;
    }
    return fTotal;
  }
  bool Ended() const { return fEnded; }
  int64_t Size() override {
    if (fEnded) return fTotal;
    const int64_t srcPos = fSource.Position();
    const int64_t srcSize = fSource.Size();
    const int64_t compressedLeft = std::max<int64_t>(0, srcSize - srcPos) + fZ.avail_in;
    const int64_t most = compressedLeft > (std::numeric_limits<int64_t>::max() / 2 - fTotal) / kMaxInflateRatio
                             ? std::numeric_limits<int64_t>::max() / 2
                             : fTotal + compressedLeft * kMaxInflateRatio + 1;
    return most;
  }

private:
  vcl::TStream& fSource;
  z_stream fZ{};
  std::vector<uint8_t> fIn;
  int64_t fTotal = 0;
  bool fEnded = false;
};

// What a count may claim at most: the bytes the stream can still deliver.
int64_t Deliverable(vcl::TStream& S) {
  const int64_t pos = S.Position();
  const int64_t size = pos >= 0 ? S.Size() : -1;
  return (pos >= 0 && size >= pos) ? size - pos : std::numeric_limits<int64_t>::max();
}

int32_t ReadI32(vcl::TStream& S) {
  int32_t v = 0;
  ReadStreamExact(S, &v, 4);
  return v;
}

uint8_t ReadU8(vcl::TStream& S) {
  uint8_t v = 0;
  ReadStreamExact(S, &v, 1);
  return v;
}

// Bytes of a counted item, grown as they arrive: a false count costs only
// what the stream really holds.
std::vector<uint8_t> ReadCounted(vcl::TStream& S, int64_t Bytes) {
  if (Bytes < 0 || Bytes > Deliverable(S)) RaiseCorrupt();
  std::vector<uint8_t> data;
  for (int64_t done = 0; done < Bytes;) {
    const int64_t step = std::min<int64_t>(Bytes - done, kZBufferSize);
    data.resize(static_cast<size_t>(done + step));
    ReadStreamExact(S, data.data() + done, step);
    done += step;
  }
  return data;
}

std::string ReadWide(vcl::TStream& S) {
  const int32_t n = ReadI32(S);
  if (n < 0) RaiseCorrupt();
  const std::vector<uint8_t> bytes = ReadCounted(S, int64_t{n} * 2);
  return vcl::Utf16LEBytesToUtf8(bytes.data(), bytes.size());
}

std::string ReadAnsi(vcl::TStream& S) {
  const int32_t n = ReadI32(S);
  if (n < 0) RaiseCorrupt();
  const std::vector<uint8_t> bytes = ReadCounted(S, n);
  return std::string(bytes.begin(), bytes.end());
}

void WriteI32(vcl::TStream& S, int32_t V) { S.WriteBuffer(&V, 4); }
void WriteU8(vcl::TStream& S, uint8_t V) { S.WriteBuffer(&V, 1); }

void WriteWide(vcl::TStream& S, const std::string& Text) {
  const std::vector<uint8_t> bytes = vcl::Utf8ToUtf16LEBytes(Text);
  WriteI32(S, static_cast<int32_t>(bytes.size() / 2));
  if (!bytes.empty()) S.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

TBLVirtualImageRecord* ImageAt(TBLVirtualImageList* List, int32_t Index) {
  if (Index == -1 || List == nullptr) return nullptr;
  TBLVirtualImageRecord* rec = List->GetImageFromIndex(Index);
  if (rec == nullptr) RaiseCorrupt();
  return rec;
}

}  // namespace

// ---- Records ------------------------------------------------------------------

void TBLImageInfo::SaveToStream(vcl::TStream& Stream, bool SaveCache, TBLVirtualImageList* Images,
                                TBLVirtualImageList* Caches) {
  WriteI32(Stream, image != nullptr && Images != nullptr ? Images->FindImageIndex(image) : -1);
  if (SaveCache) WriteI32(Stream, cacheImage != nullptr && Caches != nullptr ? Caches->FindImageIndex(cacheImage) : -1);
  WriteI32(Stream, Background);
  WriteWide(Stream, Filename);
  WriteI32(Stream, ID);
  Stream.WriteBuffer(&DTime, 8);
  const int64_t tag = Tag;
  Stream.WriteBuffer(&tag, 8);
  WriteWide(Stream, TopText);
  WriteWide(Stream, InfoText);
  WriteWide(Stream, BottomText);
  WriteU8(Stream, Checked ? 1 : 0);
  WriteWide(Stream, userDict != nullptr && !userDict->IsEmpty() ? userDict->Dump(blplJSON) : std::string());
}

std::unique_ptr<TBLImageInfo> TBLImageInfo::CreateFromStream(vcl::TObject* Parent, vcl::TStream& Stream,
                                                             int32_t StreamVersion, bool LoadCache,
                                                             TBLVirtualImageList* Images,
                                                             TBLVirtualImageList* Caches) {
  auto info = std::make_unique<TBLImageInfo>(Parent);
  info->image = ImageAt(Images, ReadI32(Stream));
  if (LoadCache) info->cacheImage = ImageAt(Caches, ReadI32(Stream));
  info->Background = ReadI32(Stream);
  info->Filename = StreamVersion == 1 ? vcl::AnsiToUtf8(ReadAnsi(Stream)) : ReadWide(Stream);
  info->ID = ReadI32(Stream);
  if (StreamVersion < 5) {
    info->DTime = ReadI32(Stream);
  } else {
    ReadStreamExact(Stream, &info->DTime, 8);
  }
  if (StreamVersion > 132) {
    int64_t tag = 0;
    ReadStreamExact(Stream, &tag, 8);
    info->Tag = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(tag)));
  } else if (StreamVersion >= 6) {
    info->Tag = ReadI32(Stream);
  }
  std::string* texts[3] = {&info->TopText, &info->InfoText, &info->BottomText};
  for (std::string* text : texts) {
    if (StreamVersion > 7) {
      *text = ReadWide(Stream);
    } else {
      // The older caption entry: only its text is kept.
      ReadU8(Stream);
      *text = ReadWide(Stream);
      ReadU8(Stream);
      ReadI32(Stream);
      ReadI32(Stream);
      ReadAnsi(Stream);
      ReadU8(Stream);
      ReadU8(Stream);
      ReadI32(Stream);
      ReadU8(Stream);
      ReadU8(Stream);
      ReadU8(Stream);
    }
  }
  if (StreamVersion > 6) info->Checked = ReadU8(Stream) != 0;
  if (StreamVersion > 8) {
    const std::string json = ReadWide(Stream);
    if (!json.empty()) {
      info->userDict = std::make_unique<TBLDictionary>();
      info->userDict->Parse(json);
    }
  }
  return info;
}

// ---- Snapshots ------------------------------------------------------------------

void TBLCustomMultiBitmap::SaveSnapshot(vcl::TStream& Stream, TBLSaveSnapshotOptions Options) {
  const bool compressed = Options.Contains(blssoCompressed);
  WriteI32(Stream, static_cast<int32_t>(kSnapshotMagic.size()));
  Stream.WriteBuffer(kSnapshotMagic.data(), static_cast<int64_t>(kSnapshotMagic.size()));
  WriteU8(Stream, kSnapshotVersion);
  WriteI32(Stream, kSnapshotMark);
  WriteU8(Stream, compressed ? 1 : 0);

  std::unique_ptr<TZCompressStream> z;
  if (compressed) z = std::make_unique<TZCompressStream>(Stream);
  vcl::TStream& body = compressed ? static_cast<vcl::TStream&>(*z) : Stream;
  const bool withParams = Options.Contains(blssoSaveIOParams) && fParamsEnabled && !fIsVirtual;
  WriteI32(body, Count());
  WriteU8(body, withParams ? 1 : 0);
  fImageList->SaveToStream(body, this, fOnProgress);
  for (int32_t i = 0; i < Count(); ++i) {
    ImageInfo(i)->SaveToStream(body, false, fImageList.get(), nullptr);
    if (withParams) Params(i)->SaveToStream(body);
  }
  if (z != nullptr) z->Finish();
}

void TBLCustomMultiBitmap::SaveSnapshot(const std::string& FileName, TBLSaveSnapshotOptions Options) {
  vcl::TFileStream file(FileName, vcl::fmCreate);
  SaveSnapshot(file, Options);
}

bool TBLCustomMultiBitmap::LoadSnapshot(vcl::TStream& Stream) {
  // A virtual container stores nothing, so it takes nothing either.
  if (fIsVirtual) return false;
  // The magic's length is read first; only the magic's own length can be
  // the magic, so nothing longer is ever read.
  if (ReadI32(Stream) != static_cast<int32_t>(kSnapshotMagic.size())) return false;
  std::string magic(kSnapshotMagic.size(), '\0');
  ReadStreamExact(Stream, magic.data(), static_cast<int64_t>(magic.size()));
  if (magic != kSnapshotMagic) return false;
  const uint8_t version = ReadU8(Stream);
  if (version > 92 && ReadI32(Stream) != kSnapshotMark) return false;

  Clear();
  const bool compressed = ReadU8(Stream) != 0;
  std::unique_ptr<TZDecompressStream> z;
  if (compressed) z = std::make_unique<TZDecompressStream>(Stream);
  vcl::TStream& body = compressed ? static_cast<vcl::TStream&>(*z) : Stream;

  const int32_t count = ReadI32(body);
  if (count < 0) RaiseCorrupt();
  const bool withParams = ReadU8(body) != 0;
  if (!fImageList->LoadFromStream(body, this, fOnProgress)) return false;

  // Each image of the list belongs to one record at most: two records
  // holding one image would both delete it.
  std::set<TBLVirtualImageRecord*> taken;
  try {
    for (int32_t idx = 0; idx < count; ++idx) {
      std::unique_ptr<TBLImageInfo> info =
          TBLImageInfo::CreateFromStream(this, body, version, false, fImageList.get(), nullptr);
      if (info->image != nullptr && !taken.insert(info->image).second) RaiseCorrupt();
      fImageInfo.push_back(std::move(info));
      fParamsList->UpdateEx(blpuInsert, idx, 0);
      if (withParams) {
        fParamsEnabled = true;
        Params(idx)->LoadFromStream(body, true);
      }
    }
    // A compressed body must end where its checksum says: a damaged one
    // is not taken for whole.
    uint8_t extra = 0;
    if (z != nullptr && (z->Read(&extra, 1) != 0 || !z->Ended())) RaiseCorrupt();
  } catch (...) {
    Changed(-1);
    throw;
  }
  Changed(-1);
  return true;
}

bool TBLCustomMultiBitmap::LoadSnapshot(const std::string& FileName) {
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return LoadSnapshot(file);
}

}  // namespace bl
