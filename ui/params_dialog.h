// The modal "Parameters Preview" dialog: one page of save options per
// format family (TIFF, GIF, JPEG, BMP, PNG, JPEG 2000, PDF). Each page
// writes the TIOParams fields of its format; OK keeps them, Cancel puts the
// old values back. The page shows the image as it will be saved where the
// format allows it.
#pragma once

#include <cstdint>

#include "platform/rtl/sets.h"

class QWidget;
class QImage;

namespace bl {
class TPelmoraIO;
class TBLBitmap;
}

namespace ui {

enum TPreviewsParam : uint8_t { ioppDefaultLockPreview, ioppApplyButton };
using TPreviewsParams = vcl::TSet<TPreviewsParam>;

enum TPreviewPage : uint8_t { ppAUTO, ppTIFF, ppGIF, ppJPEG, ppBMP, ppPNG, ppJ2000, ppPDF };
using TPreviewPages = vcl::TSet<TPreviewPage>;

// The dialog settings an I/O component carries.
struct TPreviewsSettings {
  TPreviewsParams PreviewsParams;
  bool SimplifiedParamsDialogs = true;
};

enum TPreviewsResult : uint8_t {
  prAccepted,   // the user pressed OK
  prCancelled,  // the user closed the dialog another way
  prNoPage,     // no page for the image's file type: nothing was shown
  prNoImage,    // the component holds no image: nothing was shown
};

// The page of a file type with ppAUTO; ppAUTO itself when there is none.
TPreviewPage PageOfFileType(int32_t FileType);

// Shows the dialog on IO's image and parameters. With ppAUTO the page
// follows IO.Params().FileType(). Before choosing a page an image that is
// neither 1-bit nor 24-bit RGB is converted to 24-bit RGB; that stays.
TPreviewsResult RunPreviews(bl::TPelmoraIO& IO, const TPreviewsSettings& Settings, TPreviewPages Pages,
                            QWidget* Parent = nullptr);
// True only when the user confirmed with OK.
bool DoPreviews(bl::TPelmoraIO& IO, const TPreviewsSettings& Settings, TPreviewPages Pages,
                QWidget* Parent = nullptr);

// A bl1g or bl24RGB bitmap as a picture (other formats: a null image).
QImage BitmapToImage(bl::TBLBitmap& Bitmap);

}  // namespace ui
