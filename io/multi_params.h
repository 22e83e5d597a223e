// One set of I/O parameters per image of a multi-image set, kept in step
// with the set's image list: entry i always describes image i.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/file_formats.h"
#include "params/image_params.h"
#include "platform/rtl/objects.h"

namespace vcl {
class TStream;
}

namespace bl {

// The structural changes the owner of a list reports through UpdateEx.
enum TBLUpdateParamsOp : uint8_t {
  blpuNone, blpuInsert, blpuDelete, blpuMove, blpuSwap, blpuMoveGroup, blpuClear, blpuAllocate
};

class TIOMultiParams : public vcl::TObject {
public:
  TIOMultiParams() = default;
  TIOMultiParams(const TIOMultiParams&) = delete;
  TIOMultiParams& operator=(const TIOMultiParams&) = delete;
  ~TIOMultiParams() override;

  // Slots may be empty until somebody asks for their parameters.
  int32_t Count() const { return static_cast<int32_t>(fParamsList.size()); }
  const std::vector<std::unique_ptr<TIOParams>>& ParamsList() const { return fParamsList; }

  // nullptr outside 0..Count-1; an empty slot is filled first, with the
  // compression settings of the entry before it when that one exists.
  TIOParams* GetParams(int32_t idx);

  // Source must be another list (else EBLException "Invalid Source"). This
  // list ends with Source's count of entries, each a copy of Source's
  // (whose empty slots get filled on the way).
  void Assign(vcl::TObject* Source);
  // Frees every entry (last first) and empties the list.
  void Clear();
  // An empty list gets Count empty slots; a shorter one is filled up to
  // Count with empty slots; a longer one stays as it is. More than the
  // run-time list allows raises EListError.
  void Allocate(int32_t Count);
  // The compression settings of entry 0 (with the PDF page layout when
  // asked) go to every other entry. Nothing for an empty list.
  void DuplicateCompressionInfo(bool IncludePDFInfo);

  // Mirrors one change of the owner's image list:
  // - blpuInsert: an empty slot at Idx, or at the end when Idx >= Count;
  // - blpuDelete: the slot at Idx when Idx < Count;
  // - blpuMove: the slot at Idx to ParamEx (the end when ParamEx >= Count);
  //   nothing for an index outside the list, a negative ParamEx or ParamEx
  //   equal to Idx;
  // - blpuSwap: the slots Idx and ParamEx exchanged;
  // - blpuMoveGroup: the entries at the list positions IndexGroup names
  //   (as they were before the call) go, in that order, to ParamEx,
  //   ParamEx + 1, ...; every slot is filled first. Positions outside the
  //   list are skipped and a destination past the end appends;
  // - blpuClear: Clear; blpuAllocate: Allocate(ParamEx); blpuNone: nothing.
  // A negative Idx for Insert or Delete, and Swap indexes outside the
  // list, raise EListError. The arguments are kept as the last operation.
  void UpdateEx(TBLUpdateParamsOp Operation, int32_t Idx, int32_t ParamEx);
  void UpdateEx(TBLUpdateParamsOp Operation, int32_t Idx, int32_t ParamEx, const std::vector<int32_t>& IndexGroup);
  // The last UpdateEx's operation and arguments; Reset makes the operation
  // blpuNone afterwards, so a change is reported once.
  void GetLastOperation(TBLUpdateParamsOp& Operation, int32_t& Idx, int32_t& ParamEx, bool Reset);
  TBLUpdateParamsOp LastOperation() const { return fLastOperation; }
  int32_t LastIndex() const { return fLastIndex; }
  int32_t LastParamEx() const { return fLastParamEx; }
  const std::vector<int32_t>& LastIndexGroup() const { return fLastIndexGroup; }

  // The parameters of every image of a file, stream or buffer, through the
  // multi-image dispatcher. The list ends with one entry per frame read;
  // False when a frame's parameters could not be read.
  bool Read(const std::string& FileName, TIOFileType Format);
  bool Read(const std::string& FileName, bool bUseExtension);
  bool Read(vcl::TStream& Stream, TIOFileType Format);
  bool Read(const void* Buffer, int32_t BufferSize, TIOFileType Format);

private:
  // Fills the slot at Index (which must exist) when it is empty.
  TIOParams& EnsureParams(int32_t Index);
  void MoveGroup(int32_t Destination, const std::vector<int32_t>& IndexGroup);

  std::vector<std::unique_ptr<TIOParams>> fParamsList;
  TBLUpdateParamsOp fLastOperation = blpuNone;
  int32_t fLastIndex = 0;
  int32_t fLastParamEx = 0;
  std::vector<int32_t> fLastIndexGroup;
};

}  // namespace bl
