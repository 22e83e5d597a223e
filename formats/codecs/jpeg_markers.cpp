// The save's marker preparation: the kept markers of a loaded JPEG are
// brought in line with the parameters the user may have changed since.
#include "formats/codecs/jpeg_markers.h"

#include <algorithm>

#include "params/annotations.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "params/photoshop_resources.h"

namespace bl {

namespace {

using namespace jpegmarker;

// Overwrites Bytes bytes of B from At with the low bytes of V, most significant first. B is not
// grown, so At + Bytes must lie inside it. With V = 0x00480000 and Bytes = 4 it stores 00 48 00
// 00.
void PutBE(std::vector<uint8_t>& B, size_t At, uint32_t V, int Bytes) {
  for (int i = 0; i < Bytes; ++i) B[At + static_cast<size_t>(i)] = static_cast<uint8_t>(V >> (8 * (Bytes - 1 - i)));
}

// Hands out a copy, so a caller can edit the bytes and give them back to SetMarker without working
// in the list's own storage. A marker without data gives an empty vector.
std::vector<uint8_t> MarkerBytes(const TBLMarkerList& List, int32_t Idx) {
  const uint8_t* p = List.GetMarkerData(Idx);
  return p != nullptr ? std::vector<uint8_t>(p, p + List.GetMarkerLength(Idx)) : std::vector<uint8_t>();
}

// The resolution resource holds 16.16 fixed-point densities, each followed
// by its display unit (1, pixels per inch) and width unit (1, inches).
void UpdateResolution(TBLMarkerList& List, const TIOParams& Params) {
  const int32_t at = List.IndexOf(kAPP13);
  if (at < 0) return;
  std::vector<uint8_t> block = MarkerBytes(List, at);
  std::vector<TBLPhotoshopResource> resources;
  size_t tail = 0;
  // A block that cannot be walked stays as it was.
  if (!WalkPhotoshopResources(block.data(), block.size(), resources, tail)) return;
  for (const TBLPhotoshopResource& r : resources) {
    if (r.Id != kResolutionResource) continue;
    if (r.DataSize < 16) return;
    const size_t d = r.DataStart;
    // The whole part of a 16.16 number has 16 bits, hence the clamp before the shift: 300 dpi
    // becomes 0x012C0000.
    PutBE(block, d, static_cast<uint32_t>(std::clamp(Params.DpiX(), 0, 0xFFFF)) << 16, 4);
    PutBE(block, d + 4, 1, 2);
    PutBE(block, d + 6, 1, 2);
    PutBE(block, d + 8, static_cast<uint32_t>(std::clamp(Params.DpiY(), 0, 0xFFFF)) << 16, 4);
    PutBE(block, d + 12, 1, 2);
    PutBE(block, d + 14, 1, 2);
    List.SetMarker(at, kAPP13, block.data(), static_cast<uint16_t>(block.size()));
    return;
  }
}

bool UpdateIPTC(TBLMarkerList& List, const TIOParams& Params) {
  TBLIPTCInfoList* iptc = Params.IPTC_Info();
  // Records are written when the user changed them, or when there are some and the list holds no
  // marker at all. Otherwise the existing block stands, which counts as success.
  if (iptc == nullptr || !(iptc->UserChanged() || (iptc->Count() > 0 && List.Count() == 0))) return true;
  const std::vector<uint8_t> resources = PhotoshopResourcesOf(iptc->SaveToStandardBuffer(true));
  const int32_t at = List.IndexOf(kAPP13);
  const std::vector<uint8_t> old = at >= 0 ? MarkerBytes(List, at) : std::vector<uint8_t>();
  const std::vector<uint8_t> block =
      ReplacePhotoshopResource(old.data(), old.size(), kIPTCResource, resources.data(), resources.size());
  // A block left with nothing in it takes its marker along instead of being saved empty.
  if (!PhotoshopBlockHasContent(block)) {
    if (at >= 0) List.DeleteMarker(at);
    return true;
  }
  // Must come before the casts below, which would cut a longer size to 16 bits.
  if (block.size() > kJPEGMaxSegmentData) return false;
  if (at >= 0)
    List.SetMarker(at, kAPP13, block.data(), static_cast<uint16_t>(block.size()));
  else
    List.AddMarker(kAPP13, block.data(), static_cast<uint16_t>(block.size()));
  return true;
}

// Deletes the first APP1 marker that Is recognises.
template <typename Pred>
void DeleteFirstAPP1(TBLMarkerList& List, Pred Is) {
  for (int32_t i = 0; i < List.Count(); ++i) {
    if (List.GetMarkerType(i) != kAPP1) continue;
    if (Is(List.GetMarkerData(i), static_cast<int32_t>(List.GetMarkerLength(i)))) {
      // Deleting shifts the later indexes, so the loop ends here; a second match stays.
      List.DeleteMarker(i);
      return;
    }
  }
}

bool AddAPP1(TBLMarkerList& List, const std::vector<uint8_t>& Data) {
  if (Data.size() > kJPEGMaxSegmentData) return false;
  List.AddMarker(kAPP1, Data.data(), static_cast<uint16_t>(Data.size()));
  return true;
}

}  // namespace

bool PrepareJPEGMarkers(TIOParams& Params) {
  // Worked on a copy, so that a block too large leaves the list as it was.
  TBLMarkerList list;
  list.Assign(Params.JPEG_MarkerList());
  UpdateResolution(list, Params);
  // Runs on the block UpdateResolution has just stored, so both changes end up in the same APP13
  // marker.
  if (!UpdateIPTC(list, Params)) return false;

  // Without EXIF data in the parameters, an EXIF marker already in the list is kept.
  if (Params.EXIF_HasEXIFData()) {
    std::vector<uint8_t> block;
    if (!BuildJPEGEXIFSegment(Params, block)) return false;
    DeleteFirstAPP1(list, [](const uint8_t* D, int32_t L) { return IsEXIFMarkerData(D, L); });
    AddAPP1(list, block);
  }

  // Unlike EXIF, the old packet goes in either case, so emptying the XMP information removes it
  // from the file.
  DeleteFirstAPP1(list, [](const uint8_t* D, int32_t L) { return FindXMPPacket(D, L) != nullptr; });
  if (!Params.XMP_Info().empty() && !AddAPP1(list, BuildXMPPacket(Params))) return false;

  DeleteFirstAPP1(list, [](const uint8_t* D, int32_t L) {
    bool other = false;
    return TBLPelmoraAnnot::BufferContainsPelmoraAnnot(D, L, other);
  });
  if (Params.PelmoraAnnot() != nullptr && !Params.PelmoraAnnot()->IsEmpty() &&
      !AddAPP1(list, Params.PelmoraAnnot()->SaveToBuffer()))
    return false;

  // The only write to the parameters' own list, reached once every block has fitted.
  Params.JPEG_MarkerList()->Assign(&list);
  return true;
}

}  // namespace bl
