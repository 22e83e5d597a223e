// What the I/O component needs of an image view. The library has no
// windows: the GUI derives its view from TBLViewLink, and the component
// talks to the view only through this class.
//
// Threads: the calls marked "main thread" are made only from the thread
// that owns the view's window. From one of the component's worker threads
// the component never calls those; it posts a message instead
// (PostViewMessage), which the view handles later on its main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/defs.h"
#include "platform/rtl/objects.h"

namespace layers {
class TBLLayerList;
}

namespace bl {

class TBLBitmap;

// The work phases of the I/O component, passed to StartWork and FinishWork
// and to the view.
enum TBLIOWorkType : uint8_t {
  blftBeforeLoad, blftAfterLoad, blftBeforeSave, blftAfterSave, blftBeforeAcquire, blftAfterAcquire,
  blftBeforeOther, blftAfterOther, blftAborted
};

// The kind of work running; further values belong to the GUI.
enum TBLTask : uint8_t { bltUnknown, bltLoading, bltSaving, bltOtherIO, bltAcquisition };

// Multi-page navigation.
enum TBLIOSeekDestination : uint8_t { blioSeekFirst, blioSeekPrior, blioSeekNext, blioSeekLast };

// Why a bitmap tells its view that the image changed.
enum TBLUpdateReason : uint8_t { blurUnknown, blurIO, blurImageEdited };
// What a view reports about its bitmap; other kinds a view may report are
// of no interest to the I/O component.
enum TBLChangeType : uint8_t { blctGeneral, blctDestroying };

// Messages posted from a worker thread, with their parameters.
inline constexpr uint32_t BLM_IOUPDATE = 8024;      // the image changed: 0, 0
inline constexpr uint32_t BLM_IOWORK = 8026;        // work starts or ends: work type, 0
inline constexpr uint32_t BLM_IOPROGRESS = 8046;    // progress: percent, 0
inline constexpr uint32_t BLM_IOFINISHWORK = 8047;  // the finish event: 0, 0

using TBLViewBitmapChangeEvent = std::function<void(vcl::TObject* Sender, TBLChangeType Change)>;
// May change Index, the page about to be shown.
using TBLImageSeekEvent = std::function<void(vcl::TObject* Sender, TBLIOSeekDestination Destination,
                                             int32_t& Index, const std::string& FileName)>;

class TBLViewLink : public vcl::TComponent {
public:
  explicit TBLViewLink(vcl::TComponent* AOwner) : vcl::TComponent(AOwner) {}

  // ---- What the view is
  // A view of many images; the single-image component does not attach
  // to one.
  virtual bool IsMultiView() const { return false; }
  // A full image view with layers and work notifications (a plain
  // bitmap display answers False).
  virtual bool IsImageView() const { return true; }
  // The view sits in a window; only then does it hear of work.
  virtual bool HasParent() const = 0;

  // ---- Its bitmap (main thread)
  // The bitmap of the current layer; nullptr when that layer has none.
  virtual TBLBitmap* ViewBitmap() = 0;
  // When the current layer holds no bitmap, makes layer 0 current.
  // Answers whether the current layer now holds one.
  virtual bool EnsureLayerBitmap() { return ViewBitmap() != nullptr; }
  // Registers Event for changes of the view's bitmap; the handle removes it.
  virtual void* AddBitmapChangeEvent(TBLViewBitmapChangeEvent Event) = 0;
  virtual void RemoveBitmapChangeEvent(void* Handle) = 0;
  virtual TColor Background() const = 0;
  virtual void SetBackground(TColor Value) = 0;
  virtual bool Modified() const { return false; }
  virtual void SetModified(bool Value) { (void)Value; }
  virtual int32_t LayersCount() const { return 1; }
  // The NativePixelFormat parameter of the view's I/O component (False
  // while it has none); assignments into the view's bitmap follow it.
  virtual bool IONativePixelFormat() const { return false; }
  // The I/O component's running task, for the view's display.
  virtual void SetProgressTask(TBLTask Task) { (void)Task; }
  virtual TBLImageSeekEvent OnImageSeek() const { return nullptr; }
  // The view loads asynchronously itself; WaitImageReady blocks until
  // its image is there.
  virtual bool LoadingAsync() const { return false; }
  virtual void WaitImageReady() {}

  // ---- Layers (main thread)
  // The view's layers, bottom first; layer 0 is an image layer holding the
  // bitmap the component loads into. nullptr for a view without layers
  // (a plain bitmap display).
  virtual layers::TBLLayerList* Layers() { return nullptr; }
  // The component changed the list (handed layers over, cleared them):
  // the view shows the merge of its layers again.
  virtual void LayersChanged() {}

  // ---- Notifications (main thread)
  virtual void WorkNotification(TBLIOWorkType WorkType) = 0;
  // Repaint for a change made by the I/O component.
  virtual void UpdateFromIO() = 0;
  virtual void ImageChange() = 0;
  // The reason of the next update a bitmap asks for (UpdateOwner).
  virtual void SetUpdateReason(TBLUpdateReason Reason) { (void)Reason; }

  // ---- Any thread
  // Makes sure the window exists, creating it on the main thread (the
  // view synchronises with that thread itself) when needed.
  virtual void HandleNeeded() = 0;
  // Queues a message for the view's main thread and returns at once.
  virtual void PostViewMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) = 0;
};

}  // namespace bl
