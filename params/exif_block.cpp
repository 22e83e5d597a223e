#include "params/exif_block.h"

#include <cstring>
#include <memory>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "params/tiff_stream.h"

namespace bl {

namespace {

// Scratch parameters reading from the same component as Params, so that
// settings-dependent reads behave alike.
std::unique_ptr<TIOParams> ScratchParams(const TIOParams& Params) {
  return std::make_unique<TIOParams>(Params.AttachedTo());
}

// One read of the TIFF structure with a silent progress record of its own;
// True when it did not abort. Alpha is never wanted here.
bool ReadTIFFQuietly(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& Pages, TIOParams& Params, bool ParamsOnly,
                     bool TranslateBase, bool IsExifThumb, bool IsEXIFData) {
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  TBLMask* mask = nullptr;
  ReadTIFFStream(Bitmap, Stream, Pages, Params, progress, ParamsOnly, mask, TranslateBase, true, IsExifThumb,
                 IsEXIFData, nullptr);
  delete mask;
  return !aborting;
}

// The EXIF group of the structure at the stream's position, read through
// Scratch into Params; the page count comes back.
int32_t ReadEXIFGroup(vcl::TStream& Stream, TIOParams& Scratch, TIOParams& Params, bool TranslateBase) {
  int32_t pages = 0;
  ReadTIFFQuietly(nullptr, Stream, pages, Scratch, true, TranslateBase, false, true);
  CopyEXIFParams(Scratch, Params, false);
  Params.SetEXIF_HasEXIFData(true);
  return pages;
}

// No EXIF thumbnail is larger than this on either side.
constexpr int32_t kMaxThumbnailSide = 1024;

void EmptyThumbnail(TIOParams& Params) {
  if (Params.EXIF_Bitmap() == nullptr) Params.SetEXIF_Bitmap(TBLBitmapPtr(new TBLBitmap()));
  Params.EXIF_Bitmap()->FreeImage(true);
}

}  // namespace

std::vector<uint8_t> BuildEXIFBlock(TIOParams& Params, bool WriteHeader) {
  vcl::TMemoryStream ms;
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);
  {
    // The JPEG form states its components' order (ComponentsConfiguration),
    // which readers require of compressed images; it is asked for through
    // the present-tag list for this build only.
    constexpr int32_t kComponentsConfiguration = 37121;
    TBLIntegerList* tags = Params.EXIF_Tags();
    const bool add = WriteHeader && tags != nullptr && tags->IndexOf(kComponentsConfiguration) < 0;
    if (add) tags->Add(kComponentsConfiguration);
    struct TRemove {
      TBLIntegerList* Tags;
      ~TRemove() {
        if (Tags == nullptr) return;
        const int32_t at = Tags->IndexOf(kComponentsConfiguration);
        if (at >= 0) Tags->Delete(at);
      }
    } remove{add ? tags : nullptr};
    WriteTIFFStream(ms, false, nullptr, progress, Params);
  }
  TBLBitmap* thumb = Params.EXIF_Bitmap();
  if (thumb != nullptr && !thumb->IsEmpty()) {
    // The thumbnail goes in as page 1; a refused insert leaves the block
    // without it.
    TIOParams thumbParams(nullptr);
    thumbParams.SetImageIndex(1);
    thumbParams.SetTIFF_Compression(ioTIFF_OLDJPEG);
    bool thumbAborting = false;
    TProgressRec thumbProgress;
    InitSilentProgressRec(thumbAborting, true, thumbProgress);
    ms.SetPosition(0);
    const int64_t before = ms.Size();
    WriteTIFFStream(ms, true, thumb, thumbProgress, thumbParams);
    if (thumbAborting) ms.SetSize(before);
  }
  std::vector<uint8_t> block;
  block.reserve(static_cast<size_t>(ms.Size()) + 6);
  if (WriteHeader) block.insert(block.end(), {'E', 'x', 'i', 'f', 0, 0});
  const auto* p = static_cast<const uint8_t*>(ms.Memory());
  block.insert(block.end(), p, p + ms.Size());
  return block;
}

bool ParseEXIFBlock(const void* Data, int32_t Length, TIOParams& Params, bool CheckHeader) {
  if (Data == nullptr || Length <= 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(Data);
  if (CheckHeader && !IsEXIFMarkerData(Data, Length)) return false;
  const int32_t skip = CheckHeader ? std::min<int32_t>(6, Length) : 0;

  std::unique_ptr<TIOParams> scratch = ScratchParams(Params);
  vcl::TMemoryStream ms;
  if (Length > skip) ms.WriteBuffer(bytes + skip, Length - skip);
  ms.SetPosition(0);
  EmptyThumbnail(Params);

  int32_t pages = ReadEXIFGroup(ms, *scratch, Params, false);

  // The thumbnail: the second page when there is one.
  scratch->SetImageIndex(std::min(pages - 1, 1));
  if (scratch->ImageIndex() >= 1) {
    ms.SetPosition(0);
    TBLBitmap& thumb = *Params.EXIF_Bitmap();
    // The directory may say nothing of the size of a JPEG thumbnail: what
    // the stream holds is judged too.
    if (!ReadTIFFQuietly(&thumb, ms, pages, *scratch, false, false, true, true) || thumb.Width() > kMaxThumbnailSide ||
        thumb.Height() > kMaxThumbnailSide)
      thumb.FreeImage(true);
  }
  if (!Params.EXIF_Bitmap()->IsEmpty()) ApplyEXIFOrientation(*Params.EXIF_Bitmap(), Params.TIFF_Orientation());
  return true;
}

bool LoadRawEXIF(vcl::TStream& Stream, TIOParams& Params, bool ReadXMP) {
  const int64_t start = Stream.Position();
  std::unique_ptr<TIOParams> scratch = ScratchParams(Params);
  EmptyThumbnail(Params);

  int32_t pages = ReadEXIFGroup(Stream, *scratch, Params, true);
  if (ReadXMP) Params.SetXMP_Info(scratch->XMP_Info());

  // Pages 0 and 1; the narrower of the two that is not all black becomes
  // the thumbnail.
  TBLBitmap first, second;
  for (int32_t page = 0; page < 2; ++page) {
    TBLBitmap& target = page == 0 ? first : second;
    Stream.SetPosition(start);
    scratch->SetImageIndex(page);
    if (!ReadTIFFQuietly(&target, Stream, pages, *scratch, false, true, false, false)) target.FreeImage(true);
  }
  TBLBitmap* thumb = nullptr;
  if (first.Width() > 0 && (first.Width() < second.Width() || second.Width() == 0) && !first.IsAllBlack())
    thumb = &first;
  else if (second.Width() > 0 && (second.Width() < first.Width() || first.Width() == 0) && !second.IsAllBlack())
    thumb = &second;
  if (thumb != nullptr) CopyBitmapImage(*thumb, *Params.EXIF_Bitmap(), true);
  Stream.SetPosition(start);
  return true;
}

}  // namespace bl
