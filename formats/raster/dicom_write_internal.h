// What the DICOM writer's files share: the write state, the element writer
// and the RLE coder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/progress.h"
#include "params/buffered_streams.h"
#include "params/dicom_tags.h"
#include "params/image_params.h"

namespace bl {

class TBLBitmap;

inline constexpr const char* kDicomExplicitLittle = "1.2.840.10008.1.2.1";
inline constexpr const char* kDicomExplicitBig = "1.2.840.10008.1.2.2";
inline constexpr const char* kDicomImplicitLittle = "1.2.840.10008.1.2";
inline constexpr const char* kDicomJPEGBaseline = "1.2.840.10008.1.2.4.50";
inline constexpr const char* kDicomJ2KLossless = "1.2.840.10008.1.2.4.90";
inline constexpr const char* kDicomJ2K = "1.2.840.10008.1.2.4.91";
inline constexpr const char* kDicomRLE = "1.2.840.10008.1.2.5";

// One file being written, from BeginDICOMWrite to EndDICOMWrite.
struct TBLDicomWriteContext {
  // Buffered writer over the caller's stream (8192 bytes).
  std::unique_ptr<TBLBufferedWriteStream> Stream;
  TProgressRec Progress;
  int32_t LProgress = -1;
  TIOParams* Params = nullptr;
  int32_t ImagesCount = 0;
  int32_t AddedImages = 0;
  bool LittleEndian = true;
  // Trimmed (0002,0010).
  std::string TransferSyntax;
  bool IsCompressed = false;
  // Positions in the caller's stream.
  int64_t ImageTagLengthPos = 0;
  int64_t FrameIndexPos = 0;
  int64_t FirstImagePos = 0;
  // The (0002,0000) value while the meta group is written, 0 otherwise.
  int64_t GroupLengthPos = 0;

  // 1-bit native frames follow each other without padding: the bits of a
  // byte not yet complete wait here for the next frame or the end.
  uint8_t PendingBits = 0;
  int32_t PendingBitCount = 0;

  int64_t Position() { return Stream->Seek(0, vcl::soCurrent); }
  void WriteBytes(const void* Buffer, int64_t Count) { Stream->WriteBuffer(Buffer, Count); }
  // Numbers in the file's byte order; Swap false keeps little endian (group
  // 0002 and encapsulation items).
  void Write16(uint16_t Value, bool Swap);
  void Write32(uint32_t Value, bool Swap);
  // Overwrites the u32 at Pos and comes back to the current position.
  void Patch32(int64_t Pos, uint32_t Value, bool Swap);
  // Through the progress event when the percentage changed.
  void ReportRow(int32_t Row, int32_t Rows, int32_t Parts, int32_t Offset);
};

// The image-describing elements of the parameters' tags, and the transfer
// syntax replaced by one the writer produces.
void SetDICOMImageTags(TBLDicomWriteContext& Context);
// One element in explicit VR and, recursively, its sequence items.
void WriteDICOMTag(TBLDicomWriteContext& Context, const TBLDicomTag& Tag);

// One row of bytes as PackBits packets appended to Out: runs of 3 to 128
// equal bytes, literals of up to 128.
void EncodePackBits(const uint8_t* Data, int32_t Count, std::vector<uint8_t>& Out);
// One RLE frame (header and segments) of a bl8g, bl16g or bl24RGB bitmap.
void WriteDICOMRLEFrame(TBLDicomWriteContext& Context, TBLBitmap& Bitmap);

}  // namespace bl
