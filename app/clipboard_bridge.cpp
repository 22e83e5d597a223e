/*
 * Connects the library's clipboard callbacks to Qt's QClipboard and converts text, pictures and
 * named byte formats between the two. InstallClipboard hands the functions over. Each call then
 * fetches the clipboard anew through GuiClipboard and returns false when there is none to use.
 * Writing builds one complete QMimeData and hands it over last, while reading copies out of the
 * data the clipboard currently holds. No state is kept here between calls.
 */
#include "app/clipboard_bridge.h"

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QString>
#include <QThread>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clipboard.h"

namespace tolvane {

namespace {

// Qt stores resolution as whole dots per metre: 96 DPI becomes 3779.53, rounded to 3780, and
// reading it back gives 96.01, rounded to 96.
constexpr double kInchesPerMeter = 39.3700787;

// QClipboard belongs to the GUI thread: touching it from another thread is
// undefined in Qt. A library call from a worker (an I/O thread, a band
// worker) is refused here, so the library answers False and copies nothing
// rather than reaching into Qt off the GUI thread.
QClipboard* GuiClipboard() {
  QCoreApplication* app = QCoreApplication::instance();
  // The instance is null before the application object is constructed and after it is destroyed.
  if (app == nullptr || QThread::currentThread() != app->thread()) return nullptr;
  if (qobject_cast<QGuiApplication*>(app) == nullptr) return nullptr;
  return QGuiApplication::clipboard();
}

// Put and GetFormat both name formats through this function, so what one writes the other finds.
// "My Data" becomes "application/x-pelmora-my-data".
QString MimeOf(const std::string& Name) {
  if (Name == bl::kClipboardRawFormat) return QString::fromLatin1(kRawFormatMime);
  if (Name == bl::kClipboardPNGFormat) return QString::fromLatin1(kPNGMime);
  // Any other name travels under a private type of its own.
  return QStringLiteral("application/x-pelmora-") + QString::fromStdString(Name).toLower().replace(' ', '-');
}

QImage ToQImage(const bl::TBLClipboardImage& Image) {
  QImage image(Image.Width, Image.Height, Image.HasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  // QImage is null when a side is not positive or its memory cannot be allocated; Put then gives
  // up.
  if (image.isNull()) return image;
  for (int y = 0; y < Image.Height; ++y) {
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    // Source rows are packed without padding, four bytes a pixel in blue, green, red, alpha order,
    // so Pixels must hold Width * Height * 4 bytes. Widening before multiplying keeps the offset
    // out of int range limits.
    const uint8_t* in = Image.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(Image.Width) * 4;
    for (int x = 0; x < Image.Width; ++x, in += 4) out[x] = qRgba(in[2], in[1], in[0], Image.HasAlpha ? in[3] : 255);
  }
  if (Image.DpiX > 0) image.setDotsPerMeterX(static_cast<int>(std::lround(Image.DpiX * kInchesPerMeter)));
  if (Image.DpiY > 0) image.setDotsPerMeterY(static_cast<int>(std::lround(Image.DpiY * kInchesPerMeter)));
  return image;
}

bool FromQImage(const QImage& Source, bl::TBLClipboardImage& Image) {
  if (Source.isNull()) return false;
  // One known layout lets the loop read every row as QRgb, whatever format the clipboard
  // delivered.
  const QImage image = Source.convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return false;
  Image.Width = image.width();
  Image.Height = image.height();
  // Ask Source, not the converted copy: ARGB32 always reports an alpha channel.
  Image.HasAlpha = Source.hasAlphaChannel();
  Image.Pixels.resize(static_cast<size_t>(Image.Width) * static_cast<size_t>(Image.Height) * 4);
  for (int y = 0; y < Image.Height; ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    uint8_t* out = Image.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(Image.Width) * 4;
    for (int x = 0; x < Image.Width; ++x, out += 4) {
      out[0] = static_cast<uint8_t>(qBlue(in[x]));
      out[1] = static_cast<uint8_t>(qGreen(in[x]));
      out[2] = static_cast<uint8_t>(qRed(in[x]));
      out[3] = Image.HasAlpha ? static_cast<uint8_t>(qAlpha(in[x])) : 255;
    }
  }
  // A resolution that is not positive is passed on as 0, which ToQImage in turn leaves unset.
  Image.DpiX = image.dotsPerMeterX() > 0 ? static_cast<int32_t>(std::lround(image.dotsPerMeterX() / kInchesPerMeter)) : 0;
  Image.DpiY = image.dotsPerMeterY() > 0 ? static_cast<int32_t>(std::lround(image.dotsPerMeterY() / kInchesPerMeter)) : 0;
  return true;
}

// With Empty true the new content stands alone; otherwise it joins what is there, and a new entry
// replaces a carried-over one of the same type.
bool Put(const bl::TBLClipboardContent& Content, bool Empty) {
  QClipboard* clipboard = GuiClipboard();
  if (clipboard == nullptr) return false;
  auto data = std::make_unique<QMimeData>();
  // Joining what is there: Qt replaces the clipboard's data as a whole, so
  // the formats it holds are carried over into the new data first.
  if (!Empty)
    if (const QMimeData* old = clipboard->mimeData()) {
      for (const QString& format : old->formats())
        if (format != QLatin1String("application/x-qt-image")) data->setData(format, old->data(format));
      // An image lives in the data as a QImage, not as bytes.
      if (old->hasImage()) data->setImageData(old->imageData());
    }
  if (Content.HasText) data->setText(QString::fromStdString(Content.Text));
  if (Content.HasImage) {
    const QImage image = ToQImage(Content.Image);
    // Leaving here frees the unfinished data and keeps the clipboard as it was.
    if (image.isNull()) return false;
    data->setImageData(image);
  }
  for (const bl::TBLClipboardFormat& format : Content.Formats)
    data->setData(MimeOf(format.Name),
                  QByteArray(reinterpret_cast<const char*>(format.Bytes.data()), static_cast<qsizetype>(format.Bytes.size())));
  clipboard->setMimeData(data.release());  // the clipboard owns it now
  return true;
}

bool GetText(std::string& Text) {
  QClipboard* clipboard = GuiClipboard();
  if (clipboard == nullptr) return false;
  const QMimeData* data = clipboard->mimeData();
  if (data == nullptr || !data->hasText()) return false;
  Text = data->text().toStdString();
  return true;
}

bool GetImage(bl::TBLClipboardImage& Image) {
  QClipboard* clipboard = GuiClipboard();
  if (clipboard == nullptr) return false;
  const QMimeData* data = clipboard->mimeData();
  if (data == nullptr || !data->hasImage()) return false;
  // A variant that cannot become a QImage casts to a null one, which FromQImage refuses.
  return FromQImage(qvariant_cast<QImage>(data->imageData()), Image);
}

bool GetFormat(const std::string& Name, std::vector<uint8_t>& Bytes) {
  QClipboard* clipboard = GuiClipboard();
  if (clipboard == nullptr) return false;
  const QMimeData* data = clipboard->mimeData();
  const QString mime = MimeOf(Name);
  if (data == nullptr || !data->hasFormat(mime)) return false;
  const QByteArray bytes = data->data(mime);
  // Replaces the earlier contents of Bytes; a format present with no data gives an empty vector
  // and still true.
  Bytes.assign(reinterpret_cast<const uint8_t*>(bytes.constData()),
               reinterpret_cast<const uint8_t*>(bytes.constData()) + bytes.size());
  return true;
}

}  // namespace

void InstallClipboard() {
  bl::TBLClipboardCallbacks callbacks;
  // Answers for the calling thread, so a worker gets false even while the GUI thread has a
  // clipboard.
  callbacks.Available = [] { return GuiClipboard() != nullptr; };
  callbacks.Put = Put;
  callbacks.GetText = GetText;
  callbacks.GetImage = GetImage;
  callbacks.GetFormat = GetFormat;
  bl::SetClipboardCallbacks(std::move(callbacks));
}

void RemoveClipboard() { bl::SetClipboardCallbacks({}); }

}  // namespace tolvane
