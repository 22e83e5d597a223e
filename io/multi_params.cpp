// The per-image parameter list of multi-image sets.
#include "io/multi_params.h"

#include <algorithm>

#include "foundation/defs.h"
#include "io/pelmora_mio.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/lists.h"

namespace bl {

namespace {

// Keeps an owning list of parameter objects, one slot per image, where a slot can stay null until
// its parameters are needed. GetParams, Assign, DuplicateCompressionInfo and group moves fill
// slots through EnsureParams. Structural changes come in through UpdateEx, which alters the slots
// and then records the operation for GetLastOperation to hand out. The Read overloads let a
// temporary component do the reading and copy its list in through Assign.
[[noreturn]] void ListIndexError(int32_t Index) {
  throw vcl::EListError(vcl::FillMessage(vcl::rtlconsts::SListIndexError, Index));
}

}  // namespace

TIOMultiParams::~TIOMultiParams() { Clear(); }

// Looks back one slot only and does not fill it: with slot 2 still empty, slot 3 starts from
// defaults. The order in which slots are filled therefore decides what they inherit. Index is not
// checked here.
TIOParams& TIOMultiParams::EnsureParams(int32_t Index) {
  std::unique_ptr<TIOParams>& slot = fParamsList[static_cast<size_t>(Index)];
  if (slot == nullptr) {
    auto made = std::make_unique<TIOParams>();
    // A new image keeps the save options of the one before it.
    if (Index >= 1)
      if (const TIOParams* previous = fParamsList[static_cast<size_t>(Index) - 1].get())
        made->AssignCompressionInfo(previous, true);
    // Stored only once complete, so an exception during the copy leaves the slot empty.
    slot = std::move(made);
  }
  return *slot;
}

TIOParams* TIOMultiParams::GetParams(int32_t idx) {
  if (idx < 0 || idx >= Count()) return nullptr;
  return &EnsureParams(idx);
}

void TIOMultiParams::Assign(vcl::TObject* Source) {
  auto* source = dynamic_cast<TIOMultiParams*>(Source);
  if (source == nullptr) throw EBLException(ErrorCodeToMessage(2, 999));
  if (source == this) return;
  const int32_t n = source->Count();
  // A copy describes the source's images only: entries beyond them would
  // describe images the source does not have.
  while (Count() > n) fParamsList.pop_back();
  // Allocate only grows the list, which is why the surplus entries had to go first.
  Allocate(n);
  for (int32_t i = 0; i < n; ++i) EnsureParams(i).Assign(source->GetParams(i));
}

void TIOMultiParams::Clear() {
  while (!fParamsList.empty()) fParamsList.pop_back();
}

void TIOMultiParams::Allocate(int32_t Count) {
  const int32_t have = this->Count();
  // A zero or negative Count also ends here.
  if (Count <= have) return;
  // Compared by subtraction, because Count + have could overflow int32_t.
  if (Count > vcl::TList::MaxListSize - have)
    throw vcl::EListError(vcl::FillMessage(vcl::rtlconsts::SListCapacityError, static_cast<long long>(Count) + have));
  fParamsList.reserve(static_cast<size_t>(have) + static_cast<size_t>(Count));
  fParamsList.resize(static_cast<size_t>(Count));
}

void TIOMultiParams::DuplicateCompressionInfo(bool IncludePDFInfo) {
  if (fParamsList.empty()) return;
  TIOParams scratch;
  // GetParams fills slot 0 if it is empty, so there is always a source to copy from.
  scratch.AssignCompressionInfo(GetParams(0), IncludePDFInfo);
  for (int32_t i = 1; i < Count(); ++i) GetParams(i)->AssignCompressionInfo(&scratch, IncludePDFInfo);
}

void TIOMultiParams::UpdateEx(TBLUpdateParamsOp Operation, int32_t Idx, int32_t ParamEx) {
  UpdateEx(Operation, Idx, ParamEx, {});
}

void TIOMultiParams::UpdateEx(TBLUpdateParamsOp Operation, int32_t Idx, int32_t ParamEx,
                              const std::vector<int32_t>& IndexGroup) {
  const int32_t count = Count();
  switch (Operation) {
    case blpuInsert:
      if (Idx < 0) ListIndexError(Idx);
      if (Idx < count)
        fParamsList.insert(fParamsList.begin() + Idx, nullptr);
      else
        fParamsList.emplace_back();
      break;
    case blpuDelete:
      if (Idx < 0) ListIndexError(Idx);
      if (Idx < count) fParamsList.erase(fParamsList.begin() + Idx);
      break;
    case blpuMove: {
      if (Idx < 0 || Idx >= count || ParamEx < 0 || ParamEx == Idx) break;
      // The erase below shortens the list by one, so count - 1 is its end by then. In A B C D,
      // moving 0 to 2 gives B C A D; a ParamEx of 9 becomes 3 and appends.
      const int32_t to = std::min(ParamEx, count - 1);
      auto moved = std::move(fParamsList[static_cast<size_t>(Idx)]);
      fParamsList.erase(fParamsList.begin() + Idx);
      fParamsList.insert(fParamsList.begin() + to, std::move(moved));
      break;
    }
    case blpuSwap:
      if (Idx < 0 || Idx >= count) ListIndexError(Idx);
      if (ParamEx < 0 || ParamEx >= count) ListIndexError(ParamEx);
      std::swap(fParamsList[static_cast<size_t>(Idx)], fParamsList[static_cast<size_t>(ParamEx)]);
      break;
    case blpuMoveGroup: MoveGroup(ParamEx, IndexGroup); break;
    case blpuClear: Clear(); break;
    case blpuAllocate: Allocate(ParamEx); break;
    case blpuNone: break;
  }
  // Reached also when the operation changed nothing, such as an ignored move; an operation that
  // raised leaves the previous record in place.
  fLastOperation = Operation;
  fLastIndex = Idx;
  fLastParamEx = ParamEx;
  fLastIndexGroup = IndexGroup;
}

void TIOMultiParams::MoveGroup(int32_t Destination, const std::vector<int32_t>& IndexGroup) {
  // From here on a null slot can only mean an entry that was moved away; an unfilled one would be
  // erased by the last loop.
  for (int32_t i = 0; i < Count(); ++i) EnsureParams(i);
  // Raw pointers identify the entries while their positions shift; ownership stays with the list.
  std::vector<TIOParams*> snapshot;
  snapshot.reserve(fParamsList.size());
  for (const auto& p : fParamsList) snapshot.push_back(p.get());
  // Each moved entry leaves an empty slot behind and is inserted at its
  // destination; the empty slots go at the end, so the destinations count
  // in the list as it was before the move.
  int32_t k = 0;
  for (const int32_t from : IndexGroup) {
    if (from < 0 || static_cast<size_t>(from) >= snapshot.size()) continue;
    const TIOParams* wanted = snapshot[static_cast<size_t>(from)];
    auto at = std::find_if(fParamsList.begin(), fParamsList.end(),
                           [&](const std::unique_ptr<TIOParams>& p) { return p.get() == wanted; });
    if (at == fParamsList.end()) continue;
    auto moved = std::move(*at);
    // In A B C D, moving {0, 1} to 3 inserts A at 3 and B at 4, giving _ _ C A B D and finally C A
    // B D. The 64-bit sum cannot overflow, and a negative target becomes 0.
    const int64_t to = std::clamp<int64_t>(static_cast<int64_t>(Destination) + k, 0,
                                           static_cast<int64_t>(fParamsList.size()));
    fParamsList.insert(fParamsList.begin() + to, std::move(moved));
    // Skipped positions do not count, so the moved entries stay adjacent.
    ++k;
  }
  // Runs backwards so that an erase does not shift slots still to be checked.
  for (size_t i = fParamsList.size(); i-- > 0;)
    if (fParamsList[i] == nullptr) fParamsList.erase(fParamsList.begin() + static_cast<std::ptrdiff_t>(i));
}

void TIOMultiParams::GetLastOperation(TBLUpdateParamsOp& Operation, int32_t& Idx, int32_t& ParamEx, bool Reset) {
  Operation = fLastOperation;
  Idx = fLastIndex;
  ParamEx = fLastParamEx;
  // The index, ParamEx and group keep their values after a reset.
  if (Reset) fLastOperation = blpuNone;
}

// A scratch multi-image component reads every frame's parameters; this
// list takes what it read, also the frames before a failure.
bool TIOMultiParams::Read(const std::string& FileName, TIOFileType Format) {
  TPelmoraMIO mio;
  const bool result = mio.ParamsFromFile(FileName, Format);
  // Runs before the result is returned, so a False still replaces this list's former entries. An
  // exception from the read skips it and leaves the list untouched.
  Assign(mio.ParamsList());
  return result;
}

bool TIOMultiParams::Read(const std::string& FileName, bool bUseExtension) {
  TPelmoraMIO mio;
  const bool result = mio.ParamsFromFile(FileName, bUseExtension);
  Assign(mio.ParamsList());
  return result;
}

bool TIOMultiParams::Read(vcl::TStream& Stream, TIOFileType Format) {
  TPelmoraMIO mio;
  const bool result = mio.ParamsFromStream(Stream, Format);
  Assign(mio.ParamsList());
  return result;
}

bool TIOMultiParams::Read(const void* Buffer, int32_t BufferSize, TIOFileType Format) {
  TPelmoraMIO mio;
  const bool result = mio.ParamsFromBuffer(Buffer, BufferSize, Format);
  Assign(mio.ParamsList());
  return result;
}

}  // namespace bl
