// The run-time's other graphic holders: an icon over an icon handle, a
// picture that holds one graphic of any class, and the image control that
// shows a picture (here only its picture and its size: the program's
// windows are drawn elsewhere).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/graphics/gdi.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/objects.h"

namespace vcl {

class TIcon : public TGraphic {
public:
  TIcon() = default;
  ~TIcon() override;
  TIcon(const TIcon&) = delete;
  TIcon& operator=(const TIcon&) = delete;

  // The icon's size; without a handle, the size asked for with SetWidth
  // and SetHeight (the size a loaded icon would get).
  int32_t Width() const override;
  int32_t Height() const override;
  void SetWidth(int32_t Value) override;
  void SetHeight(int32_t Value) override;
  bool Empty() const override { return fHandle == nullptr; }

  gdi::HICON Handle() const { return fHandle; }
  // Takes the handle over; the previous icon is destroyed.
  void SetHandle(gdi::HICON Value);
  // Hands the handle to the caller, leaving the icon empty.
  gdi::HICON ReleaseHandle();

  // A TIcon source is copied (a new handle of the same pictures); nullptr
  // empties this one; other sources raise EConvertError.
  void Assign(const TPersistent* Source) override;

protected:
  // As the system draws icons: a 32-bit colour picture with any alpha is
  // blended over the canvas by its alpha (the fourth byte of a 32-bit
  // canvas then holds the coverage); otherwise the canvas is ANDed with
  // the mask and XORed with the colours, leaving fourth bytes at 0.
  void Draw(TCanvas& ACanvas, const TRect& Rect) override;

private:
  gdi::HICON fHandle = nullptr;
  int32_t fRequestedWidth = 32;
  int32_t fRequestedHeight = 32;
};

class TPicture : public TPersistent {
public:
  TPicture() = default;
  ~TPicture() override;
  TPicture(const TPicture&) = delete;
  TPicture& operator=(const TPicture&) = delete;

  // nullptr while the picture is empty.
  TGraphic* Graphic() const { return fGraphic.get(); }
  void SetGraphic(std::unique_ptr<TGraphic> Value);
  // The graphic as a bitmap (or icon): another graphic is replaced by a
  // new empty one first.
  TBitmap* Bitmap();
  TIcon* Icon();
  int32_t Width() const { return fGraphic != nullptr ? fGraphic->Width() : 0; }
  int32_t Height() const { return fGraphic != nullptr ? fGraphic->Height() : 0; }

  // A picture or a bitmap or icon is copied; nullptr empties the picture;
  // other sources raise EConvertError.
  void Assign(const TPersistent* Source) override;

private:
  template <class T>
  T* GraphicAs();
  std::unique_ptr<TGraphic> fGraphic;
};

// An image control: a component, so that whoever shows or fills its picture
// can ask to hear when it is destroyed.
class TImage : public TComponent {
public:
  explicit TImage(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  // Those that wrap the picture's bitmap hear of the end while it exists.
  ~TImage() override { SendFreeNotifications(); }
  TPicture* Picture() { return &fPicture; }
  int32_t Width() const { return fWidth; }
  int32_t Height() const { return fHeight; }
  void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);
  int32_t Left() const { return fLeft; }
  int32_t Top() const { return fTop; }

private:
  TPicture fPicture;
  int32_t fLeft = 0;
  int32_t fTop = 0;
  // A new image control's size.
  int32_t fWidth = 105;
  int32_t fHeight = 105;
};

}  // namespace vcl
