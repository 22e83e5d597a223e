/*
 * Builds and runs a modal dialog that edits the save parameters of one file format beside a small
 * picture of the result. RunPreviews checks the bitmap, picks a page and calls its builder; the
 * builder's widgets write straight into the TIOParams, so the parameters change while the dialog
 * is open. The builder reads the old values before it connects anything and packs them into a
 * Restore function, which runs when the dialog ends without OK. The preview reads the same live
 * parameters through a save and load in memory, or shows the bitmap directly.
 */
#include "ui/params_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cstring>
#include <iterator>
#include <functional>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "io/file_formats.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"
#include "ui/application.h"

namespace ui {

// Uses the option page number as an index into kPages, so the table's order carries the meaning:
// page 3 gives ppJPEG. A number past the table's end gives ppAUTO, which RunPreviews answers with
// prNoPage.
TPreviewPage PageOfFileType(int32_t FileType) {
  // By the format's option page, in the order of TBLFormatOptionPage.
  static constexpr TPreviewPage kPages[] = {ppAUTO, ppTIFF, ppGIF, ppJPEG, ppBMP, ppPNG, ppJ2000, ppPDF};
  const size_t page = bl::FileTypeOptionPage(FileType);
  return page < std::size(kPages) ? kPages[page] : ppAUTO;
}

// Copies the pixels into a QImage that owns its memory, so the result stays valid after Bitmap
// changes or goes away. An empty bitmap or another pixel format yields a null QImage, which the
// preview replaces with a text.
QImage BitmapToImage(bl::TBLBitmap& Bitmap) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  if (w <= 0 || h <= 0) return {};
  if (Bitmap.PixelFormat() == bl::bl24RGB) {
    QImage image(w, h, QImage::Format_BGR888);
    // Rows are copied one at a time because QImage pads each scan line to a multiple of four
    // bytes: at width 5 a row holds 15 bytes of pixels in 16 bytes of storage.
    for (int y = 0; y < h; ++y) std::memcpy(image.scanLine(y), Bitmap.GetScanline(y), static_cast<size_t>(w) * 3);
    return image;
  }
  if (Bitmap.PixelFormat() == bl::bl1g) {
    QImage image(w, h, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y) {
      const void* row = Bitmap.GetScanline(y);
      uint8_t* out = image.scanLine(y);
      for (int x = 0; x < w; ++x) out[x] = bl::GetRowBit(row, x) ? 255 : 0;
    }
    return image;
  }
  return {};
}

namespace {

// What a page needs: its form, the fields it changed, and how to put them back.
struct TPage {
  QString Title;
  QWidget* Widget = nullptr;
  // Holds the parameters by reference and the old values by copy, so it must not outlive the
  // TIOParams.
  std::function<void()> Restore;
  bool Lossy = false;
};

// Clamps the start row into the list, so a stored value without a row still selects something:
// with six items 9 selects row 5 and -1 selects row 0. The callers connect their handlers
// afterwards, so this first selection writes nothing to the parameters.
QComboBox* Combo(const QStringList& Items, int Current) {
  auto* combo = new QComboBox;
  combo->addItems(Items);
  combo->setCurrentIndex(std::max(0, std::min(Current, static_cast<int>(Items.size()) - 1)));
  return combo;
}

TPage TiffPage(bl::TIOParams& p) {
  TPage page{"TIFF", new QWidget, nullptr, false};
  auto* form = new QFormLayout(page.Widget);
  const auto old = p.TIFF_Compression();
  page.Restore = [&p, old] { p.SetTIFF_Compression(old); };
  // The row number doubles as the enum value, both here and in the handler below, so the items
  // must stay in the order of TIOTIFFCompression. ioTIFF_UNKNOWN is shown as row 0; the parameter
  // itself stays unknown until the user picks another row.
  auto* compression = Combo({"Uncompressed", "Huffman", "Group 3 Fax", "Group 3 Fax 2D", "Group 4 Fax", "LZW",
                             "Jpeg v5", "Jpeg", "PackBits RLE", "ZIP", "Deflate"},
                            old == bl::ioTIFF_UNKNOWN ? 0 : old);
  compression->setObjectName("TIFF_Compression");
  QObject::connect(compression, &QComboBox::currentIndexChanged,
                   [&p](int i) { p.SetTIFF_Compression(static_cast<bl::TIOTIFFCompression>(i)); });
  form->addRow("Compression", compression);
  return page;
}

TPage GifPage(bl::TIOParams& p) {
  TPage page{"GIF", new QWidget, nullptr, false};
  auto* form = new QFormLayout(page.Widget);
  const bool old = p.GIF_Interlaced();
  page.Restore = [&p, old] { p.SetGIF_Interlaced(old); };
  auto* interlaced = new QCheckBox("Interlaced");
  interlaced->setObjectName("GIF_Interlaced");
  interlaced->setChecked(old);
  QObject::connect(interlaced, &QCheckBox::toggled, [&p](bool v) { p.SetGIF_Interlaced(v); });
  form->addRow(interlaced);
  return page;
}

TPage JpegPage(bl::TIOParams& p) {
  TPage page{"JPEG", new QWidget, nullptr, true};
  auto* form = new QFormLayout(page.Widget);
  const int oldQuality = p.JPEG_Quality();
  const bool oldProgressive = p.JPEG_Progressive(), oldHuffman = p.JPEG_OptimalHuffman();
  // Keeps the values as they were stored, not as the widgets show them: a quality of 0 is
  // displayed as 1 but comes back as 0 on Cancel.
  page.Restore = [&p, oldQuality, oldProgressive, oldHuffman] {
    p.SetJPEG_Quality(oldQuality);
    p.SetJPEG_Progressive(oldProgressive);
    p.SetJPEG_OptimalHuffman(oldHuffman);
  };
  auto* quality = new QSpinBox;
  quality->setObjectName("JPEG_Quality");
  quality->setRange(1, 100);
  quality->setValue(std::clamp(oldQuality, 1, 100));
  QObject::connect(quality, &QSpinBox::valueChanged, [&p](int v) { p.SetJPEG_Quality(v); });
  form->addRow("Quality", quality);
  auto* progressive = new QCheckBox("Progressive");
  progressive->setChecked(oldProgressive);
  QObject::connect(progressive, &QCheckBox::toggled, [&p](bool v) { p.SetJPEG_Progressive(v); });
  form->addRow(progressive);
  auto* huffman = new QCheckBox("Optimal Huffman");
  huffman->setChecked(oldHuffman);
  QObject::connect(huffman, &QCheckBox::toggled, [&p](bool v) { p.SetJPEG_OptimalHuffman(v); });
  form->addRow(huffman);
  return page;
}

TPage BmpPage(bl::TIOParams& p) {
  TPage page{"BMP", new QWidget, nullptr, false};
  auto* form = new QFormLayout(page.Widget);
  const auto oldCompression = p.BMP_Compression();
  const auto oldVersion = p.BMP_Version();
  page.Restore = [&p, oldCompression, oldVersion] {
    p.SetBMP_Compression(oldCompression);
    p.SetBMP_Version(oldVersion);
  };
  // Both lists on this page are cast from row to enum, so inserting or sorting items would store
  // another compression or version than the one displayed.
  auto* compression = Combo({"Uncompressed", "RLE"}, oldCompression);
  compression->setObjectName("BMP_Compression");
  QObject::connect(compression, &QComboBox::currentIndexChanged,
                   [&p](int i) { p.SetBMP_Compression(static_cast<bl::TIOBMPCompression>(i)); });
  form->addRow("Compression", compression);
  auto* version = Combo({"v1", "v3", "OS/2 v1", "OS/2 v2", "v3 (extended)", "v4", "v5"}, oldVersion);
  version->setObjectName("BMP_Version");
  QObject::connect(version, &QComboBox::currentIndexChanged,
                   [&p](int i) { p.SetBMP_Version(static_cast<bl::TIOBMPVersion>(i)); });
  form->addRow("Version", version);
  return page;
}

TPage PngPage(bl::TIOParams& p) {
  TPage page{"PNG", new QWidget, nullptr, false};
  auto* form = new QFormLayout(page.Widget);
  const int oldCompression = p.PNG_Compression();
  const bool oldInterlaced = p.PNG_Interlaced();
  const auto oldFilter = p.PNG_Filter();
  page.Restore = [&p, oldCompression, oldInterlaced, oldFilter] {
    p.SetPNG_Compression(oldCompression);
    p.SetPNG_Interlaced(oldInterlaced);
    p.SetPNG_Filter(oldFilter);
  };
  auto* compression = new QSpinBox;
  compression->setObjectName("PNG_Compression");
  compression->setRange(0, 9);
  compression->setValue(std::clamp(oldCompression, 0, 9));
  QObject::connect(compression, &QSpinBox::valueChanged, [&p](int v) { p.SetPNG_Compression(v); });
  form->addRow("Compression", compression);
  auto* filter = Combo({"None", "Sub", "Paeth", "Up", "Average", "All"}, oldFilter);
  filter->setObjectName("PNG_Filter");
  QObject::connect(filter, &QComboBox::currentIndexChanged,
                   [&p](int i) { p.SetPNG_Filter(static_cast<bl::TIOPNGFilter>(i)); });
  form->addRow("Filter", filter);
  auto* interlaced = new QCheckBox("Interlaced");
  interlaced->setObjectName("PNG_Interlaced");
  interlaced->setChecked(oldInterlaced);
  QObject::connect(interlaced, &QCheckBox::toggled, [&p](bool v) { p.SetPNG_Interlaced(v); });
  form->addRow(interlaced);
  return page;
}

TPage J2000Page(bl::TIOParams& p) {
  TPage page{"JPEG 2000", new QWidget, nullptr, true};
  auto* form = new QFormLayout(page.Widget);
  const double oldRate = p.J2000_Rate();
  const auto oldSpace = p.J2000_ColorSpace();
  page.Restore = [&p, oldRate, oldSpace] {
    p.SetJ2000_Rate(oldRate);
    p.SetJ2000_ColorSpace(oldSpace);
  };
  auto* rate = new QDoubleSpinBox;
  rate->setObjectName("J2000_Rate");
  // The decimals are set before the range: QDoubleSpinBox rounds its limits to the current
  // precision, and with its default of two decimals the minimum of 0.001 would become 0.
  rate->setDecimals(3);
  rate->setRange(0.001, 1.0);
  rate->setSingleStep(0.01);
  rate->setValue(std::clamp(oldRate, 0.001, 1.0));
  QObject::connect(rate, &QDoubleSpinBox::valueChanged, [&p](double v) { p.SetJ2000_Rate(v); });
  form->addRow("Rate", rate);
  auto* space = Combo({"Gray Scale", "RGB", "YCbCr"}, oldSpace);
  QObject::connect(space, &QComboBox::currentIndexChanged,
                   [&p](int i) { p.SetJ2000_ColorSpace(static_cast<bl::TIOJ2000ColorSpace>(i)); });
  form->addRow("Colour space", space);
  return page;
}

TPage PdfPage(bl::TIOParams& p) {
  TPage page{"PDF", new QWidget, nullptr, true};
  auto* form = new QFormLayout(page.Widget);
  const int oldW = p.PDF_PaperWidth(), oldH = p.PDF_PaperHeight();
  const auto oldCompression = p.PDF_Compression();
  page.Restore = [&p, oldW, oldH, oldCompression] {
    p.SetPDF_PaperWidth(oldW);
    p.SetPDF_PaperHeight(oldH);
    p.SetPDF_Compression(oldCompression);
  };
  auto* width = new QSpinBox;
  width->setRange(1, 100000);
  // Sizes below 1 are displayed as 1, while the stored value stays until the box is edited.
  width->setValue(std::max(1, oldW));
  QObject::connect(width, &QSpinBox::valueChanged, [&p](int v) { p.SetPDF_PaperWidth(v); });
  form->addRow("Paper width (points)", width);
  auto* height = new QSpinBox;
  height->setRange(1, 100000);
  height->setValue(std::max(1, oldH));
  QObject::connect(height, &QSpinBox::valueChanged, [&p](int v) { p.SetPDF_PaperHeight(v); });
  form->addRow("Paper height (points)", height);
  auto* compression = Combo({"Uncompressed", "RLE", "G4 Fax", "G3 Fax 2D", "JPEG", "LZW"}, oldCompression);
  QObject::connect(compression, &QComboBox::currentIndexChanged,
                   [&p](int i) { p.SetPDF_Compression(static_cast<bl::TIOPDFCompression>(i)); });
  form->addRow("Compression", compression);
  return page;
}

// The image after a save and a load with the current parameters; null when
// the format's stream writer or reader is not there.
QImage RoundTrip(bl::TPelmoraIO& IO) {
  // Everything happens in memory and a second component does the reading, so the decoded copy does
  // not replace the image held by IO.
  vcl::TMemoryStream stream;
  IO.SaveToStream(stream, IO.Params().FileType());
  if (IO.Aborting() || stream.Size() == 0) return {};
  // Writing left the position at the end of the data; the reader has to start at the first byte.
  stream.SetPosition(0);
  bl::TPelmoraIO copy(nullptr);
  copy.Params().Assign(&IO.Params());
  if (!copy.LoadFromStream(stream, IO.Params().FileType())) return {};
  return BitmapToImage(*copy.BLBitmap());
}

}  // namespace

// Returns before any window appears when there is no usable image or page; after that the result
// depends on how exec ends. The dialog lives on the stack and owns its widgets, so nothing is
// deleted by hand.
TPreviewsResult RunPreviews(bl::TPelmoraIO& IO, const TPreviewsSettings& Settings, TPreviewPages Pages,
                            QWidget* Parent) {
  bl::TBLBitmap* bitmap = IO.BLBitmap();
  if (bitmap == nullptr || bitmap->Width() <= 0 || bitmap->Height() <= 0 || bitmap->PixelFormat() == bl::blNull)
    return prNoImage;
  // BitmapToImage understands only these two formats, so other images are converted first.
  if (bitmap->PixelFormat() != bl::bl1g && bitmap->PixelFormat() != bl::bl24RGB)
    bitmap->SetPixelFormat(bl::bl24RGB);

  bl::TIOParams& params = IO.Params();
  TPreviewPage which = ppAUTO;
  // ppAUTO outranks the other members of the set. Without it the first match in the list's order
  // wins, so {ppBMP, ppJPEG} opens the JPEG page, and an empty set leaves ppAUTO and ends in
  // prNoPage.
  if (Pages.Contains(ppAUTO)) {
    which = PageOfFileType(params.FileType());
  } else {
    for (TPreviewPage p : {ppTIFF, ppGIF, ppJPEG, ppBMP, ppPNG, ppJ2000, ppPDF})
      if (Pages.Contains(p)) {
        which = p;
        break;
      }
  }
  TPage page;
  switch (which) {
    case ppTIFF: page = TiffPage(params); break;
    case ppGIF: page = GifPage(params); break;
    case ppJPEG: page = JpegPage(params); break;
    case ppBMP: page = BmpPage(params); break;
    case ppPNG: page = PngPage(params); break;
    case ppJ2000: page = J2000Page(params); break;
    case ppPDF: page = PdfPage(params); break;
    default: return prNoPage;
  }

  QDialog dialog(Parent);
  dialog.setObjectName("ParametersPreview");
  dialog.setWindowTitle("Parameters Preview");
  auto* layout = new QHBoxLayout;
  auto* box = new QGroupBox(page.Title);
  box->setObjectName("page");
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->addWidget(page.Widget);
  boxLayout->addStretch(1);
  layout->addWidget(box);

  // The preview: the image as it will be saved. Lossless formats keep the
  // pixels; a lossy one is saved and read back, when its codec is there.
  // Owned by the dialog even when the simplified dialog leaves it out.
  auto* preview = new QLabel(&dialog);
  preview->setObjectName("preview");
  preview->setMinimumSize(200, 200);
  preview->setAlignment(Qt::AlignCenter);
  const bool locked = Settings.PreviewsParams.Contains(ioppDefaultLockPreview);
  auto refresh = [&IO, &page, preview, bitmap] {
    QImage image;
    try {
      image = page.Lossy ? RoundTrip(IO) : BitmapToImage(*bitmap);
    } catch (...) {
      // A codec that throws is treated like one that is not there, so the options stay usable
      // without a picture.
      image = QImage();
    }
    if (image.isNull()) {
      preview->setText("Preview not available");
      return;
    }
    // Scales to fit the label in either direction: 400 by 100 becomes 200 by 50, and 50 by 20
    // grows to 200 by 80.
    preview->setPixmap(QPixmap::fromImage(image.scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  };
  refresh();
  if (!Settings.SimplifiedParamsDialogs) layout->addWidget(preview);
  else preview->hide();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  if (Settings.PreviewsParams.Contains(ioppApplyButton)) {
    QPushButton* apply = buttons->addButton(QDialogButtonBox::Apply);
    QObject::connect(apply, &QPushButton::clicked, [refresh] { Guarded(refresh); });
  } else if (!locked) {
    // Without the lock the preview follows every change of the page.
    for (QObject* child : page.Widget->children()) {
      // The page builder connected its handler to the same signal earlier, and Qt calls handlers
      // in the order of connection, so the parameter is already new when refresh reads it.
      if (auto* spin = qobject_cast<QSpinBox*>(child))
        QObject::connect(spin, &QSpinBox::valueChanged, [refresh] { Guarded(refresh); });
      else if (auto* combo = qobject_cast<QComboBox*>(child))
        QObject::connect(combo, &QComboBox::currentIndexChanged, [refresh] { Guarded(refresh); });
    }
  }
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* outer = new QVBoxLayout(&dialog);
  outer->addLayout(layout);
  outer->addWidget(buttons);

  // The handlers have stored the edits already, so OK has nothing left to write. Cancel, Escape
  // and closing the window all end as a rejection and put the old values back.
  if (dialog.exec() == QDialog::Accepted) return prAccepted;
  page.Restore();
  return prCancelled;
}

bool DoPreviews(bl::TPelmoraIO& IO, const TPreviewsSettings& Settings, TPreviewPages Pages, QWidget* Parent) {
  return RunPreviews(IO, Settings, Pages, Parent) == prAccepted;
}

}  // namespace ui
