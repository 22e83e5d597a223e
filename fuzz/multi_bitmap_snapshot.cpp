// Container snapshots: load, touch every image (pixels, hash, parameters),
// save again in both forms and load that back.
#include <cstddef>
#include <cstdint>

#include "io/multi_bitmap.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  bl::TBLMultiBitmap m(false);
  vcl::TMemoryStream in;
  if (Size > 0) in.WriteBuffer(Data, static_cast<int64_t>(Size));
  in.SetPosition(0);
  bool loaded = false;
  try {
    loaded = m.LoadSnapshot(in);
  } catch (const vcl::Exception&) {
  }
  // Whatever was read, whole or partly, must be safe to use. Records named
  // for on-demand loading would reach the file system: they are dropped.
  for (int32_t i = 0; i < m.Count(); ++i) m.ImageInfo(i)->Filename.clear();
  for (int32_t i = 0; i < m.Count(); ++i) {
    m.ImageWidth(i);
    m.ImageHash(i);
    if (bl::TBLBitmap* b = m.GetTBLBitmap(i)) {
      if (b->Height() > 0) b->GetScanline(b->Height() - 1);
      m.ReleaseBitmap(i, false);
    }
  }
  if (loaded) {
    for (const bl::TBLSaveSnapshotOptions& o :
         {bl::TBLSaveSnapshotOptions{}, bl::TBLSaveSnapshotOptions{bl::blssoCompressed, bl::blssoSaveIOParams}}) {
      vcl::TMemoryStream out;
      m.SaveSnapshot(out, o);
      out.SetPosition(0);
      bl::TBLMultiBitmap back(false);
      if (!back.LoadSnapshot(out) || back.Count() != m.Count()) __builtin_trap();
    }
  }
  return 0;
}
