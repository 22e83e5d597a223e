// The library's clipboard over the real QClipboard on the offscreen
// platform: a copy pastes back the same pixels, text lands where other
// programs read it, an image another program puts there pastes into a
// bitmap, and a worker thread is refused.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/clipboard_bridge.h"
#include "app_test_support.h"
#include "bitmap/bitmap.h"
#include "foundation/clipboard.h"
#include "foundation/settings.h"
#include "foundation/system_queries.h"

namespace {

using namespace bl;

// Each test starts with the bridge installed over an empty desktop clipboard and leaves both
// removed and empty, so content from one test cannot satisfy the next.
class ClipboardBridge : public testing::Test {
protected:
  void SetUp() override {
    // The application object has to exist first, because QGuiApplication::clipboard() needs one.
    apptest::App();
    tolvane::InstallClipboard();
    QGuiApplication::clipboard()->clear();
  }
  void TearDown() override {
    // RemovedItAnswersFalse has already removed the bridge by the time this runs, so
    // RemoveClipboard has to accept a second call.
    tolvane::RemoveClipboard();
    QGuiApplication::clipboard()->clear();
  }
};

// A bl24RGB image with an alpha channel, every pixel different.
std::unique_ptr<TBLBitmap> Picture(int32_t W, int32_t H) {
  auto b = std::make_unique<TBLBitmap>(W, H, bl24RGB, 0, 255);
  TBLBitmap* alpha = b->AlphaChannel();
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int32_t x = 0; x < W; ++x) {
      // The bytes of a pixel lie in the order blue, green, red. Blue encodes x and green encodes
      // y, so a swapped or shifted pixel shows. For the 7 x 5 picture the values peak at 241, 202
      // and 219 and do not wrap in a byte.
      row[x * 3] = static_cast<uint8_t>(x * 40 + 1);
      row[x * 3 + 1] = static_cast<uint8_t>(y * 50 + 2);
      row[x * 3 + 2] = static_cast<uint8_t>(x * y * 9 + 3);
    }
    b->UnmapAllRows();
    for (int32_t x = 0; x < W; ++x) alpha->SetPixels_bl8(x, y, static_cast<uint8_t>(255 - x * 30 - y));
  }
  alpha->SetFull(false);
  return b;
}

// The ASSERT macros return from this function only, so a caller carries on after a mismatch,
// although the test is still marked as failed.
void ExpectSamePixels(TBLBitmap& A, TBLBitmap& B) {
  ASSERT_EQ(A.PixelFormat(), B.PixelFormat());
  ASSERT_EQ(A.Width(), B.Width());
  ASSERT_EQ(A.Height(), B.Height());
  // Both bitmaps must agree on having an alpha channel, which is why the loop below needs to ask
  // only A before it reads alpha from both.
  ASSERT_EQ(A.AlphaChannelOpt() != nullptr, B.AlphaChannelOpt() != nullptr);
  for (int32_t y = 0; y < A.Height(); ++y)
    for (int32_t x = 0; x < A.Width(); ++x) {
      ASSERT_EQ(A.GetPixels(x, y), B.GetPixels(x, y)) << x << "," << y;
      if (A.AlphaChannelOpt() != nullptr) {
        ASSERT_EQ(A.GetAlpha(x, y), B.GetAlpha(x, y)) << x << "," << y;
      }
    }
}

TEST_F(ClipboardBridge, ACopyPastesBackTheSamePixels) {
  auto source = Picture(7, 5);
  ASSERT_TRUE(source->CopyToClipboard(true, true, 120, 120));
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->hasImage());
  EXPECT_TRUE(data->hasFormat(tolvane::kRawFormatMime));
  EXPECT_TRUE(data->hasFormat(tolvane::kPNGMime));

  // What other programs see: the image with its alpha and resolution.
  const QImage image = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(7, 5));
  // Picture stores blue first while qRgba takes red first, so the formulas appear in reverse.
  // Pixel (3, 2) is red 57, green 102, blue 121, alpha 163.
  EXPECT_EQ(image.pixel(3, 2), qRgba(3 * 2 * 9 + 3, 2 * 50 + 2, 3 * 40 + 1, 255 - 90 - 2));
  // QImage keeps whole dots per metre and a metre has 39.37 inches: 120 dpi is about 4724 dots per
  // metre. The tolerance absorbs that rounding.
  EXPECT_NEAR(image.dotsPerMeterX() / 39.3700787, 120, 0.5);

  // Through the raw form, the PNG and the image alone.
  for (const char* drop : {"", tolvane::kRawFormatMime, tolvane::kPNGMime}) {
    // The empty string leaves the clipboard as the copy made it. Each later round starts from what
    // the round before left, so the removals add up: first the raw form goes, then the PNG too,
    // and only the image remains.
    if (*drop != 0) {
      auto copy = std::make_unique<QMimeData>();
      const QMimeData* now = QGuiApplication::clipboard()->mimeData();
      for (const QString& f : now->formats())
        if (f != QLatin1String(drop) && f != QLatin1String("application/x-qt-image")) copy->setData(f, now->data(f));
      // The image travels as image data, not as bytes of a format, which is why the loop above
      // skips its Qt format name.
      copy->setImageData(now->imageData());
      // The clipboard takes ownership of the object, hence the release. The call also replaces the
      // data that now points to, so everything must be copied before it.
      QGuiApplication::clipboard()->setMimeData(copy.release());
    }
    TBLBitmap pasted;
    ASSERT_TRUE(pasted.PasteFromClipboard()) << drop;
    ExpectSamePixels(*source, pasted);
  }
}

TEST_F(ClipboardBridge, TextLandsOnTheDesktopClipboard) {
  // The text holds characters of more than one byte in UTF-8, so a conversion through another
  // encoding would change it. The true replaces what is on the clipboard; the false further down
  // adds to it.
  ASSERT_TRUE(CopyTextToClipboard("Größe: 3 × 4", true));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("Größe: 3 × 4"));
  std::string back;
  ASSERT_TRUE(ClipboardGetText(back));
  EXPECT_EQ(back, "Größe: 3 × 4");

  // Added to what is there, the image stays.
  QImage red(2, 2, QImage::Format_RGB32);
  red.fill(qRgb(255, 0, 0));
  QGuiApplication::clipboard()->setImage(red);
  ASSERT_TRUE(CopyTextToClipboard("with the image", false));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "with the image");
  EXPECT_EQ(QGuiApplication::clipboard()->image().pixel(1, 1), qRgb(255, 0, 0));

  const std::string status = BLGlobalSettings()->CopyBLStatusToClipboard(true, false);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), status);
  // The status text replaced the clipboard, so the red image that survived the added text is gone.
  EXPECT_TRUE(QGuiApplication::clipboard()->image().isNull());
}

TEST_F(ClipboardBridge, AnImageFromAnotherProgramPastes) {
  QImage image(3, 2, QImage::Format_ARGB32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.setPixel(x, y, qRgba(x * 80, y * 100, 7, x == 1 ? 128 : 255));
  QGuiApplication::clipboard()->setImage(image);
  // The size and format differ from the image's on purpose: the paste has to replace both, not
  // fill the existing bitmap.
  TBLBitmap b(9, 9, bl8g, 0, 255);
  ASSERT_TRUE(b.PasteFromClipboard());
  ASSERT_EQ(b.Width(), 3);
  ASSERT_EQ(b.Height(), 2);
  ASSERT_EQ(b.PixelFormat(), bl24RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
      EXPECT_EQ(row[x * 3 + 2], x * 80);
      EXPECT_EQ(row[x * 3 + 1], y * 100);
      EXPECT_EQ(row[x * 3], 7);
      EXPECT_EQ(b.GetAlpha(x, y), x == 1 ? 128 : 255);
    }
  // An opaque image gives no alpha channel.
  QImage opaque(2, 2, QImage::Format_RGB32);
  opaque.fill(qRgb(1, 2, 3));
  QGuiApplication::clipboard()->setImage(opaque);
  ASSERT_TRUE(b.PasteFromClipboard());
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  // Only text on the clipboard: nothing to paste.
  QGuiApplication::clipboard()->setText("no image");
  EXPECT_FALSE(b.PasteFromClipboard());
  // The failed paste leaves the bitmap alone: it is still 2 wide from the opaque image.
  EXPECT_EQ(b.Width(), 2);
}

TEST_F(ClipboardBridge, AWorkerThreadIsRefused) {
  QGuiApplication::clipboard()->setText("before");
  auto b = Picture(2, 2);
  // All three start as true, so a false afterwards can only come from the worker's calls.
  bool textCopied = true, imageCopied = true, open = true;
  std::thread worker([&] {
    open = OpenClipboardRetry(false);
    textCopied = CopyTextToClipboard("from a worker", true);
    imageCopied = b->CopyToClipboard(true, true, 0, 0);
  });
  // The worker writes the locals by reference, so they may be read only after the join.
  worker.join();
  EXPECT_FALSE(open);
  EXPECT_FALSE(textCopied);
  EXPECT_FALSE(imageCopied);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_TRUE(OpenClipboardRetry(false));  // the GUI thread may
}

TEST_F(ClipboardBridge, RemovedItAnswersFalse) {
  // Without the bridge the copy has to report failure and must not reach the desktop clipboard,
  // which SetUp left empty.
  tolvane::RemoveClipboard();
  EXPECT_FALSE(CopyTextToClipboard("gone", true));
  EXPECT_NE(QGuiApplication::clipboard()->text(), "gone");
}

}  // namespace
