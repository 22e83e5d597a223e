// The real window with its real dialogs on the offscreen platform, driven
// the way a user drives them: pick a file in the dialog's list, read the
// side panel, confirm; pick a type and a name, confirm the parameter page.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "../support/format_settings.h"
#include "app/main_window.h"
#include "app/shell_texts.h"
#include "app_test_support.h"
#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "io/format_detection.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/rtl/files.h"
#include "tests/support/scratch_folder.h"
#include "platform/rtl/numerics.h"
#include "ui/application.h"
#include "ui/params_dialog.h"

namespace {

using apptest::TempDir;
using tolvane::TForm1;

// Runs Step once Ready holds, polling the event loop of the modal dialog
// that is about to run. Gives up after a minute, long enough for a busy
// machine, so a test fails rather than hangs.
void When(std::function<bool()> Ready, std::function<void()> Step) {
  auto* timer = new QTimer;
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(timer, &QTimer::timeout, [timer, Ready, Step, clock] {
    if (Ready()) {
      timer->stop();
      timer->deleteLater();
      Step();
    } else if (clock->elapsed() > 60000) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "the dialog never got ready";
      if (QWidget* modal = QApplication::activeModalWidget())
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    }
  });
  timer->start(20);
}

std::string Text(QFileDialog* Dialog, int Id) {
  auto* label = Dialog->findChild<QLabel*>(QString("text%1").arg(Id));
  return label == nullptr ? "(missing)" : label->text().toStdString();
}

// Picks File in the dialog's list as a click would, once the folder is read.
bool PickFile(QFileDialog* Dialog, const std::string& File) {
  auto* model = Dialog->findChild<QFileSystemModel*>();
  auto* list = Dialog->findChild<QListView*>("listView");
  if (model == nullptr || list == nullptr) return false;
  const QModelIndex index = model->index(QString::fromStdString(File));
  if (!index.isValid()) return false;
  QModelIndex shown = index;
  if (auto* proxy = qobject_cast<QAbstractProxyModel*>(list->model())) shown = proxy->mapFromSource(index);
  if (!shown.isValid()) return false;
  list->selectionModel()->setCurrentIndex(shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // A click also puts the name into the name box.
  if (auto* edit = Dialog->findChild<QLineEdit*>("fileNameEdit"))
    if (edit->text().isEmpty()) edit->setText(index.data().toString());
  return true;
}

// A 40 x 30 picture with distinct pixels, at 72 dpi.
QImage Picture() {
  QImage image(40, 30, QImage::Format_RGB888);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) image.setPixel(x, y, qRgb(x * 6, y * 8, (x * y) & 0xFF));
  image.setDotsPerMeterX(2835);
  image.setDotsPerMeterY(2835);
  return image;
}

class Window : public testing::Test {
protected:
  void SetUp() override {
    apptest::App();
    ui::SetExceptionHook([this](const std::string& t) { fErrors.push_back(t); });
    ui::SetMessageHook([this](const std::string& t) { fMessages.push_back(t); });
    fForm.show();
  }
  void TearDown() override {
    ui::SetExceptionHook(nullptr);
    ui::SetMessageHook(nullptr);
  }

  // Opens File through the Open dialog; returns the panel texts seen.
  std::vector<std::string> OpenThroughDialog(const std::string& File, std::string& Title) {
    std::vector<std::string> texts;
    auto* comp = &fForm.FileOpenDialog1;
    When([comp] { return comp->QtDialog() != nullptr && comp->QtDialog()->isVisible(); },
         [&, comp] {
           QFileDialog* d = comp->QtDialog();
           d->setDirectory(QString::fromStdString(fDir.Path()));
           When([d, File] { return PickFile(d, File); },
                [&, d] {
                  Title = d->windowTitle().toStdString();
                  for (int i = 1; i <= 8; ++i) texts.push_back(Text(d, i));
                  static_cast<QDialog*>(d)->accept();
                });
         });
    fForm.Open2->click();
    return texts;
  }

  // Saves through the Save dialog into Name with save-list row Row. The
  // parameter page, when one shows, is read into Page, handed to Set and
  // confirmed; the question whether to replace a file gets Replace (a No
  // leaves the dialog open, and the user then cancels it).
  void SaveThroughDialog(const std::string& Name, int Row, std::string& Page,
                         std::function<void(QWidget* Page)> Set = nullptr, bool Replace = true) {
    Page = "";
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
      QWidget* w = QApplication::activeModalWidget();
      if (w == nullptr) return;
      if (w->objectName() == "ParametersPreview") {
        if (auto* page = w->findChild<QWidget*>("page")) Page = page->property("title").toString().toStdString();
        if (Set) Set(w);
        w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
      } else if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->button(QMessageBox::Yes)) {
        fQuestions.push_back(box->text().toStdString());
        box->button(Replace ? QMessageBox::Yes : QMessageBox::No)->click();
      }
    });
    user.start(20);
    auto* comp = &fForm.FileSaveDialog1;
    When([comp] { return comp->QtDialog() != nullptr && comp->QtDialog()->isVisible(); },
         [&, comp, Name, Row] {
           QFileDialog* d = comp->QtDialog();
           d->setDirectory(QString::fromStdString(fDir.Path()));
           auto* combo = d->findChild<QComboBox*>("fileTypeCombo");
           ASSERT_NE(combo, nullptr);
           combo->setCurrentIndex(Row - 1);
           // As a user's pick, which reports the row and its text.
           emit combo->activated(Row - 1);
           emit combo->textActivated(combo->itemText(Row - 1));
           auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
           ASSERT_NE(edit, nullptr);
           // The type change gave the proposed name the row's extension.
           fNamesAfterTypeChange.push_back(edit->text().toStdString());
           edit->setText(QString::fromStdString(Name));
           static_cast<QDialog*>(d)->accept();
           if (d->isVisible()) static_cast<QDialog*>(d)->reject();
         });
    fForm.SaveAs2->click();
  }

  QApplication& fApp = apptest::App();
  testsupport::GlobalSettings fPin{testsupport::Settings(".", ",")};
  TempDir fDir;
  TForm1 fForm;
  std::vector<std::string> fErrors, fMessages;
  std::vector<std::string> fQuestions;  // the Save dialog's questions before replacing a file
  std::vector<std::string> fNamesAfterTypeChange;
};

// The RGB bytes of an image file as Pillow reads it, an independent reader.
std::string PillowRgb(const std::string& File) {
  const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                              "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" '" +
                              File + "'";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) out = "(Pillow failed)";
  return out;
}

// Pixels of a 24-bit bitmap, for comparisons.
std::vector<uint8_t> Pixels(bl::TBLBitmap& Bitmap) {
  std::vector<uint8_t> out;
  for (int y = 0; y < Bitmap.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    out.insert(out.end(), row, row + 3 * Bitmap.Width());
  }
  return out;
}

TEST_F(Window, OpenBmpAndPngThroughTheDialogThenSaveBothWays) {
  const QImage picture = Picture();
  const std::string bmp = fDir.File("photo.bmp"), png = fDir.File("photo.png");
  ASSERT_TRUE(picture.save(QString::fromStdString(bmp), "BMP"));
  ASSERT_TRUE(picture.save(QString::fromStdString(png), "PNG"));

  for (const std::string& file : {bmp, png}) {
    std::string title;
    const auto texts = OpenThroughDialog(file, title);
    EXPECT_EQ(title, "Open- " + file);
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0], "1");
    EXPECT_EQ(texts[1], "RGB 24-Bit");
    EXPECT_EQ(texts[2], "40 pixels x 30 pixels");
    EXPECT_EQ(texts[3], "72 x 72");
    EXPECT_EQ(texts[4], file == bmp ? "Windows Bitmap (BMP v3)" : "Portable Network Graphics (PNG)");
    EXPECT_EQ(texts[6], "3 Kb");
    EXPECT_EQ(texts[7], "1");
    EXPECT_EQ(fForm.windowTitle().toStdString(), "Using Tolvane- " + file);
    EXPECT_EQ(fForm.StatusPanels[0]->text().toStdString(), fDir.Path());
    EXPECT_EQ(fForm.StatusPanels[1]->text().toStdString(), file.substr(file.rfind('/') + 1));
    EXPECT_EQ(fForm.StatusPanels[2]->text().toStdString(), "40 x 30 pixels");
    EXPECT_EQ(fForm.StatusPanels[3]->text().toStdString(), "RGB 24-bit");
    EXPECT_EQ(fForm.LastFileName(), file);
    ASSERT_EQ(fForm.ViewWidget()->Bitmap().Width(), 40);
  }
  EXPECT_TRUE(fErrors.empty()) << (fErrors.empty() ? "" : fErrors[0]);
  std::vector<uint8_t> shown = Pixels(fForm.ViewWidget()->Bitmap());

  // Save As: PNG (row 7), then BMP (row 9), each through its parameter page.
  const struct {
    const char* Name;
    int Row;
    const char* Page;
  } saves[] = {{"copy.png", 7, "PNG"}, {"copy.bmp", 9, "BMP"}};
  for (const auto& s : saves) {
    std::string page;
    SaveThroughDialog(s.Name, s.Row, page);
    const std::string target = fDir.File(s.Name);
    EXPECT_EQ(page, s.Page) << s.Name;
    EXPECT_EQ(fForm.windowTitle().toStdString(), "Using Tolvane- " + target);
    EXPECT_EQ(fForm.LastFileName(), target);
    bl::TPelmoraIO reread(nullptr);
    ASSERT_TRUE(reread.LoadFromFile(target, true)) << target;
    ASSERT_EQ(reread.BLBitmap()->PixelFormat(), bl::bl24RGB);
    EXPECT_EQ(Pixels(*reread.BLBitmap()), shown) << target;
    // Others read the same picture that was opened.
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    std::string expected;
    for (int y = 0; y < rgb.height(); ++y)
      expected.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), static_cast<size_t>(rgb.width()) * 3);
    EXPECT_TRUE(PillowRgb(target) == expected) << target;
  }
  // Each run proposed the last file's name with the chosen row's extension.
  EXPECT_EQ(fNamesAfterTypeChange, std::vector<std::string>({"photo.png", "copy.bmp"}));
  EXPECT_TRUE(fErrors.empty()) << (fErrors.empty() ? "" : fErrors[0]);
}

TEST_F(Window, LayoutCaptionAndStatusBar) {
  EXPECT_EQ(fForm.windowTitle().toStdString(), "Using Tolvane");
  EXPECT_EQ(fForm.Open2->text().toStdString(), "Open");
  EXPECT_EQ(fForm.SaveAs2->text().toStdString(), "SaveAs");
  EXPECT_EQ(fForm.Close2->text().toStdString(), "Close");
  EXPECT_EQ(fForm.LabelZoom1->text().toStdString(), "100%");
  EXPECT_EQ(fForm.TrackBar1->value(), 100);
  EXPECT_EQ(fForm.centralWidget()->width(), 519);
}

// At the window's first width every panel shows its text whole, inside the
// bar; a wide window gives the panels their own widths.
TEST_F(Window, TheStatusPanelsShareTheBarAndEachShowsItsText) {
  const std::string png = fDir.File("a picture with a rather long name.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string title;
  OpenThroughDialog(png, title);
  ASSERT_EQ(fForm.LastFileName(), png);
  QApplication::processEvents();
  ASSERT_EQ(fForm.width(), 519);
  const QFontMetrics metrics(fForm.font());
  const std::vector<std::string> expected{fDir.Path(), "a picture with a rather long name.png", "40 x 30 pixels",
                                          "RGB 24-bit"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    QLabel* panel = fForm.StatusPanels[i];
    EXPECT_TRUE(panel->isVisible());
    EXPECT_LE(panel->geometry().right(), fForm.statusBar()->width());
    EXPECT_LE(metrics.horizontalAdvance(panel->text()), panel->contentsRect().width()) << panel->text().toStdString();
  }
  // Size and depth need no shortening; the folder and the name may be shortened, never emptied.
  EXPECT_EQ(fForm.StatusPanels[2]->text().toStdString(), expected[2]);
  EXPECT_EQ(fForm.StatusPanels[3]->text().toStdString(), expected[3]);
  EXPECT_FALSE(fForm.StatusPanels[0]->text().isEmpty());
  EXPECT_FALSE(fForm.StatusPanels[1]->text().isEmpty());

  fForm.resize(900, fForm.height());
  QApplication::processEvents();
  const int widths[5] = {300, 225, 150, 100, 50};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fForm.StatusPanels[i]->width(), widths[i]);
  EXPECT_EQ(fForm.StatusPanels[1]->text().toStdString(), expected[1]);
}

TEST_F(Window, OpensAtTheCentreOfTheScreen) {
  // Placed by the window itself: the offscreen platform has no window
  // manager to do it.
  const QRect available = fForm.screen()->availableGeometry();
  const QRect frame = fForm.frameGeometry();
  EXPECT_LE(std::abs(frame.center().x() - available.center().x()), 1) << frame.x();
  EXPECT_LE(std::abs(frame.center().y() - available.center().y()), 1) << frame.y();
  EXPECT_EQ(fForm.size(), QSize(519, 330 + fForm.menuBar()->height()));
}

TEST(WindowPlacement, CentredOnTheAvailableAreaAndNeverAboveOrLeftOfIt) {
  const struct {
    QRect Available;
    QSize Frame;
    QPoint Expected;
  } cases[] = {
      {{0, 0, 800, 600}, {523, 380}, {138, 110}},
      {{0, 0, 801, 601}, {520, 400}, {140, 100}},
      // A second screen right of the first, under a 24-pixel panel.
      {{1920, 24, 1280, 1000}, {521, 400}, {2299, 324}},
      // Larger than the area: its top-left corner stays on the screen.
      {{0, 0, 800, 600}, {1000, 700}, {0, 0}},
      {{100, 50, 400, 300}, {500, 200}, {100, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvane::ScreenCentredPosition(c.Available, c.Frame), c.Expected);
}

TEST(ParametersDialog, PagesFollowTheFileType) {
  const struct {
    int Type;
    ui::TPreviewPage Page;
  } cases[] = {{1, ui::ppTIFF}, {2, ui::ppGIF}, {3, ui::ppJPEG}, {5, ui::ppBMP}, {8, ui::ppPNG},
               {13, ui::ppJ2000}, {14, ui::ppJ2000}, {18, ui::ppPDF}, {4, ui::ppAUTO}, {0, ui::ppAUTO}};
  for (const auto& c : cases) EXPECT_EQ(ui::PageOfFileType(c.Type), c.Page) << c.Type;
}

TEST(ParametersDialog, NoPageNoImageAndCancel) {
  apptest::App();
  bl::TPelmoraIO io(nullptr);
  EXPECT_EQ(ui::RunPreviews(io, {}, {ui::ppAUTO}), ui::prNoImage);
  io.BLBitmap()->Allocate(4, 4, bl::bl8g, 0, 255);
  io.Params().SetFileType(4);  // PCX has no page; the image is made 24-bit all the same
  EXPECT_EQ(ui::RunPreviews(io, {}, {ui::ppAUTO}), ui::prNoPage);
  EXPECT_EQ(io.BLBitmap()->PixelFormat(), bl::bl24RGB);

  // Cancel puts the page's fields back.
  io.Params().SetFileType(8);
  io.Params().SetPNG_Compression(5);
  When([] { return QApplication::activeModalWidget() != nullptr; },
       [] {
         QWidget* w = QApplication::activeModalWidget();
         if (auto* spin = w->findChild<QWidget*>("PNG_Compression")) spin->setProperty("value", 9);
         qobject_cast<QDialog*>(w)->reject();
       });
  EXPECT_EQ(ui::RunPreviews(io, {}, {ui::ppAUTO}), ui::prCancelled);
  EXPECT_EQ(io.Params().PNG_Compression(), 5);
  // OK keeps them.
  When([] { return QApplication::activeModalWidget() != nullptr; },
       [] {
         QWidget* w = QApplication::activeModalWidget();
         if (auto* spin = w->findChild<QWidget*>("PNG_Compression")) spin->setProperty("value", 9);
         qobject_cast<QDialog*>(w)->accept();
       });
  EXPECT_TRUE(ui::DoPreviews(io, {}, {ui::ppAUTO}));
  EXPECT_EQ(io.Params().PNG_Compression(), 9);
}

}  // namespace

namespace {

// Pictures of the window with an image and of the Open dialog's panel,
// written to $TOLVANE_SCREENSHOT_DIR when it is set.
TEST_F(Window, Screenshots) {
  const char* out = std::getenv("TOLVANE_SCREENSHOT_DIR");
  QImage picture(640, 400, QImage::Format_RGB888);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      picture.setPixel(x, y, qRgb((x * 255) / 640, (y * 255) / 400, ((x / 40 + y / 40) & 1) ? 200 : 60));
  const std::string png = fDir.File("sunset.png");
  ASSERT_TRUE(picture.save(QString::fromStdString(png), "PNG"));
  fDir.Write("notes.txt", 10);
  fForm.resize(760, 560);

  QImage dialogShot;
  auto* comp = &fForm.FileOpenDialog1;
  When([comp] { return comp->QtDialog() != nullptr && comp->QtDialog()->isVisible(); },
       [&, comp] {
         QFileDialog* d = comp->QtDialog();
         d->resize(900, 520);
         d->setDirectory(QString::fromStdString(fDir.Path()));
         When([d, png] { return PickFile(d, png); },
              [&, d] {
                When([] { return true; }, [&, d] {
                  dialogShot = d->grab().toImage();
                  static_cast<QDialog*>(d)->accept();
                });
              });
       });
  fForm.Open2->click();
  fForm.AutoFit1->click();
  QApplication::processEvents();
  const QImage windowShot = fForm.grab().toImage();
  ASSERT_FALSE(dialogShot.isNull());
  ASSERT_FALSE(windowShot.isNull());
  if (out != nullptr) {
    EXPECT_TRUE(windowShot.save(QString(out) + "/screenshot-window.png"));
    EXPECT_TRUE(dialogShot.save(QString(out) + "/screenshot-open-dialog.png"));
  }
}

}  // namespace

namespace {

TEST_F(Window, AdvancedShowsTheLastFilesPageAndKeepsNothing) {
  const std::string png = fDir.File("last.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string openTitle;
  OpenThroughDialog(png, openTitle);
  ASSERT_EQ(fForm.LastFileName(), png);
  const std::string caption = fForm.windowTitle().toStdString();
  std::string page = "(none)";
  bool pageSeen = false;
  auto* comp = &fForm.FileSaveDialog1;
  When([comp] { return comp->QtDialog() != nullptr && comp->QtDialog()->isVisible(); },
       [&, comp] {
         QFileDialog* d = comp->QtDialog();
         When([] {
           QWidget* w = QApplication::activeModalWidget();
           return w != nullptr && w->objectName() == "ParametersPreview";
         },
              [&] {
                QWidget* w = QApplication::activeModalWidget();
                pageSeen = true;
                if (auto* box = w->findChild<QWidget*>("page")) page = box->property("title").toString().toStdString();
                qobject_cast<QDialog*>(w)->reject();
                // Then the user leaves the Save dialog too.
                When([] { return true; }, [d] { static_cast<QDialog*>(d)->reject(); });
              });
         d->findChild<QPushButton*>("button1900")->click();
       });
  fForm.SaveAs2->click();
  EXPECT_TRUE(pageSeen);
  EXPECT_EQ(page, "PNG");
  EXPECT_EQ(fForm.windowTitle().toStdString(), caption);
  EXPECT_TRUE(fErrors.empty());
}

}  // namespace

namespace {

// The first row of the Save list this build cannot write, found by trying;
// 0 when it writes them all.
int UnwritableSaveRow() {
  TempDir probe;
  bl::TPelmoraIO io(nullptr);
  for (int row = 1; row <= 19; ++row) {
    io.BLBitmap()->Allocate(4, 4, bl::bl24RGB, 0, 255);
    try {
      io.SaveToFile(probe.File("probe" + tolvane::SaveTypeExtension(row)), 0);
    } catch (...) {
      continue;
    }
    if (io.Aborting()) return row;
  }
  return 0;
}

// The title of the parameter page of a file type; "" when it has none.
std::string PageTitle(bl::TIOFileType Type) {
  switch (ui::PageOfFileType(Type)) {
    case ui::ppTIFF: return "TIFF";
    case ui::ppGIF: return "GIF";
    case ui::ppJPEG: return "JPEG";
    case ui::ppBMP: return "BMP";
    case ui::ppPNG: return "PNG";
    case ui::ppJ2000: return "JPEG 2000";
    case ui::ppPDF: return "PDF";
    default: return "";
  }
}

std::string FileBytes(const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FolderEntries(const std::string& Folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Window, AFailedSaveAsIsShownAndKeepsCaptionNameAndOldFile) {
  ui::SetExceptionHook(nullptr);  // the real error box
  const std::string png = fDir.File("photo.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string openTitle;
  OpenThroughDialog(png, openTitle);
  const std::string caption = "Using Tolvane- " + png;
  ASSERT_EQ(fForm.windowTitle().toStdString(), caption);
  const std::string pngBytes = FileBytes(png);

  struct Case {
    std::string Target;
    int Row;
    std::string Old;  // what the target held before; "" : nothing
    std::string Message;
    std::string Page;  // the target type's parameter page; "" : none
    bool Reason;       // a second line says why
  };
  std::vector<Case> cases;
  // The folder is a file: no one may write there, root included.
  cases.push_back({png + "/copy.png", 7, "", "Cannot create file \"" + png + "/copy.png\"", "PNG", false});
  // A type this build has no writer for, over an older file of that type.
  if (const int row = UnwritableSaveRow(); row > 0) {
    const std::string older = fDir.File("older" + tolvane::SaveTypeExtension(row));
    cases.push_back({older, row, "an older picture", "Cannot save file \"" + older + "\"",
                     PageTitle(bl::TPelmoraIO::ExtensionToFileType(older, false, true)), true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    if (!c.Old.empty()) std::ofstream(c.Target, std::ios::binary) << c.Old;
    const std::vector<std::string> before = FolderEntries(fDir.Path());

    // The error box, read and closed as the user would.
    QString boxText;
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      // The question before replacing the older file is the Save dialog's.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
          box != nullptr && box->button(QMessageBox::Yes) == nullptr) {
        boxText = box->text();
        boxIcon = box->icon();
        box->accept();
      }
    });
    watch.start(20);
    std::string page;
    SaveThroughDialog(c.Target, c.Row, page);
    watch.stop();

    EXPECT_EQ(page, c.Page);
    EXPECT_TRUE(boxText.startsWith(QString::fromStdString(c.Message))) << boxText.toStdString();
    EXPECT_EQ(boxText.contains("\nReason: "), c.Reason) << boxText.toStdString();
    EXPECT_EQ(boxIcon, QMessageBox::Critical);
    EXPECT_EQ(fForm.windowTitle().toStdString(), caption);
    EXPECT_EQ(fForm.LastFileName(), png);
    EXPECT_EQ(fForm.StatusPanels[1]->text().toStdString(), "photo.png");
    EXPECT_EQ(fForm.ViewWidget()->IO().Params().Filename(), png);
    if (!c.Old.empty()) {
      EXPECT_EQ(FileBytes(c.Target), c.Old);
    }
    EXPECT_EQ(FileBytes(png), pngBytes);
    // Nothing new beside them, no temporary file either.
    EXPECT_EQ(FolderEntries(fDir.Path()), before);
  }
}

}  // namespace

namespace {

// The bytes of a CRC-32 as PNG chunks carry it.
uint32_t Crc32(const std::string& Bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : Bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string BigEndian(uint32_t V) {
  return {static_cast<char>(V >> 24), static_cast<char>(V >> 16), static_cast<char>(V >> 8), static_cast<char>(V)};
}

std::string PngChunk(const std::string& Type, const std::string& Data) {
  return BigEndian(static_cast<uint32_t>(Data.size())) + Type + Data + BigEndian(Crc32(Type + Data));
}

// A well-formed PNG whose header claims Width x Height RGB pixels and whose
// data holds almost nothing.
std::string PngClaiming(uint32_t Width, uint32_t Height) {
  const std::string header = BigEndian(Width) + BigEndian(Height) + std::string("\x08\x02\x00\x00\x00", 5);
  const std::string data("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);  // an empty zlib stream
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) + PngChunk("IDAT", data) +
         PngChunk("IEND", "");
}

std::string WriteFile(const std::string& Name, const std::string& Bytes) {
  std::ofstream(Name, std::ios::binary) << Bytes;
  return Name;
}

// The window shows, names and would save the picture of Shown, whatever
// file was tried since.
void ExpectShowing(TForm1& Form, const std::string& Shown, const std::vector<uint8_t>& ShownPixels) {
  EXPECT_EQ(Form.windowTitle().toStdString(), "Using Tolvane- " + Shown);
  EXPECT_EQ(Form.LastFileName(), Shown);
  EXPECT_EQ(Form.StatusPanels[1]->text().toStdString(), Shown.substr(Shown.rfind('/') + 1));
  EXPECT_EQ(Form.StatusPanels[2]->text().toStdString(), "40 x 30 pixels");
  EXPECT_EQ(Form.ViewWidget()->IO().Params().Filename(), Shown);
  EXPECT_EQ(Form.ViewWidget()->IO().Params().Width(), 40);
  ASSERT_EQ(Form.ViewWidget()->Bitmap().Width(), 40);
  ASSERT_EQ(Form.ViewWidget()->Bitmap().Height(), 30);
  EXPECT_TRUE(Pixels(Form.ViewWidget()->Bitmap()) == ShownPixels);
}

TEST_F(Window, AFailedLoadSaysWhyAndKeepsThePictureOnShow) {
  const std::string png = fDir.File("photo.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string title;
  OpenThroughDialog(png, title);
  ASSERT_EQ(fForm.LastFileName(), png);
  const std::vector<uint8_t> shown = Pixels(fForm.ViewWidget()->Bitmap());
  const QImage onScreen = fForm.ViewWidget()->RenderedImage();

  // Reason: what the message says after the name: what is plain from the
  // file itself, else the reason the reader recorded where it gave up.
  const struct {
    std::string Name, Bytes, Reason;
  } cases[] = {
      {"empty.png", "", ": the file is empty, it is not a readable image."},
      {"notes.png", "Some notes, not a picture.\n", ": it is not a readable image."},
      // Terabytes: more than any machine has.
      {"huge.png", PngClaiming(1000000, 1000000), ": the picture is too large ("},
      // Its header and nothing else.
      {"cut.png", PngClaiming(40, 30).substr(0, 33), ": the file is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = WriteFile(fDir.File(c.Name), c.Bytes);
    fErrors.clear();
    OpenThroughDialog(file, title);
    ASSERT_EQ(fErrors.size(), 1u);
    EXPECT_NE(fErrors[0].find("\"" + file + "\""), std::string::npos) << fErrors[0];
    EXPECT_NE(fErrors[0].find("\"" + file + "\"" + c.Reason), std::string::npos) << fErrors[0];
    // One reason, on one line: no guess beside the reader's own.
    EXPECT_EQ(fErrors[0].find('\n'), std::string::npos) << fErrors[0];
    EXPECT_EQ(fErrors[0].find("damaged"), std::string::npos) << fErrors[0];
    ExpectShowing(fForm, png, shown);
    EXPECT_TRUE(fForm.ViewWidget()->RenderedImage() == onScreen);
  }
  EXPECT_TRUE(fMessages.empty());

  // Save As proposes the picture's own name, and saves that picture.
  std::string page;
  SaveThroughDialog("again.png", 7, page);
  EXPECT_EQ(fNamesAfterTypeChange.back(), "photo.png");
  bl::TPelmoraIO reread(nullptr);
  ASSERT_TRUE(reread.LoadFromFile(fDir.File("again.png"), true));
  EXPECT_TRUE(Pixels(*reread.BLBitmap()) == shown);
}

TEST_F(Window, ACutFileShowsTheRowsItHasAndSaysItIsDamaged) {
  const std::string png = fDir.File("photo.png"), bmp = fDir.File("whole.bmp");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  ASSERT_TRUE(Picture().save(QString::fromStdString(bmp), "BMP"));
  std::string title;
  OpenThroughDialog(png, title);
  const std::vector<uint8_t> whole = Pixels(fForm.ViewWidget()->Bitmap());
  // The rows are stored bottom up: the first half of the file holds the lower rows.
  const std::string bytes = FileBytes(bmp);
  const std::string cut = WriteFile(fDir.File("cut.bmp"), bytes.substr(0, bytes.size() / 2));

  OpenThroughDialog(cut, title);
  EXPECT_TRUE(fErrors.empty()) << (fErrors.empty() ? "" : fErrors[0]);
  ASSERT_EQ(fMessages.size(), 1u);
  EXPECT_NE(fMessages[0].find("\"" + cut + "\""), std::string::npos) << fMessages[0];
  EXPECT_NE(fMessages[0].find("damaged"), std::string::npos) << fMessages[0];
  EXPECT_NE(fMessages[0].find("\nReason: the file is cut short (the data ends inside the pixels)."), std::string::npos)
      << fMessages[0];
  EXPECT_EQ(fForm.windowTitle().toStdString(), "Using Tolvane- " + cut);
  EXPECT_EQ(fForm.LastFileName(), cut);
  EXPECT_EQ(fForm.StatusPanels[1]->text().toStdString(), "cut.bmp");
  bl::TBLBitmap& shown = fForm.ViewWidget()->Bitmap();
  ASSERT_EQ(shown.Width(), 40);
  ASSERT_EQ(shown.Height(), 30);
  const std::vector<uint8_t> kept = Pixels(shown);
  const size_t row = 40 * 3;
  EXPECT_TRUE(std::equal(kept.end() - 5 * row, kept.end(), whole.end() - 5 * row));  // the bottom rows
}

// A TIFF cut inside its pixels says so as the other formats do, and shows
// the rows it holds (it loaded as a whole picture with no message). Pillow
// writes the directory before the pixels, so the cut leaves it whole.
TEST_F(Window, ACutTiffShowsItsRowsAndSaysItIsDamaged) {
  const std::string png = fDir.File("photo.png"), tif = fDir.File("whole.tif");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  testsupport::RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + png + "').convert('RGB').save('" +
                       tif + "')\"");
  std::string title;
  OpenThroughDialog(tif, title);
  ASSERT_TRUE(fMessages.empty());
  const std::vector<uint8_t> whole = Pixels(fForm.ViewWidget()->Bitmap());
  const std::string bytes = FileBytes(tif);
  ASSERT_EQ(bytes.substr(0, 8), std::string("II*\0\x08\0\0\0", 8));
  const std::string cut = WriteFile(fDir.File("cut.tif"), bytes.substr(0, bytes.size() - 40 * 3 * 10));
  OpenThroughDialog(cut, title);
  EXPECT_TRUE(fErrors.empty()) << (fErrors.empty() ? "" : fErrors[0]);
  ASSERT_EQ(fMessages.size(), 1u);
  EXPECT_NE(fMessages[0].find("damaged"), std::string::npos) << fMessages[0];
  EXPECT_NE(fMessages[0].find("cut short"), std::string::npos) << fMessages[0];
  EXPECT_EQ(fForm.LastFileName(), cut);
  const std::vector<uint8_t> kept = Pixels(fForm.ViewWidget()->Bitmap());
  const size_t row = 40 * 3;
  ASSERT_EQ(kept.size(), whole.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 5 * row, whole.begin()));  // the top rows
}

TEST_F(Window, ReplacingAFileAsksFirstAndANoKeepsIt) {
  const std::string png = fDir.File("photo.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string title, page;
  OpenThroughDialog(png, title);
  const std::vector<uint8_t> shown = Pixels(fForm.ViewWidget()->Bitmap());
  const std::string old = WriteFile(fDir.File("old.bmp"), "an older picture");

  SaveThroughDialog("old.bmp", 9, page, nullptr, /*Replace=*/false);
  ASSERT_EQ(fQuestions.size(), 1u);
  EXPECT_NE(fQuestions[0].find("old.bmp"), std::string::npos) << fQuestions[0];
  EXPECT_EQ(FileBytes(old), "an older picture");
  EXPECT_EQ(page, "");  // nothing was asked past the question
  EXPECT_EQ(fForm.windowTitle().toStdString(), "Using Tolvane- " + png);
  EXPECT_EQ(fForm.LastFileName(), png);

  SaveThroughDialog("old.bmp", 9, page, nullptr, /*Replace=*/true);
  EXPECT_EQ(fQuestions.size(), 2u);
  bl::TPelmoraIO reread(nullptr);
  ASSERT_TRUE(reread.LoadFromFile(old, true));
  EXPECT_TRUE(Pixels(*reread.BLBitmap()) == shown);
  EXPECT_EQ(fForm.LastFileName(), old);

  // A new name asks nothing.
  SaveThroughDialog("new.bmp", 9, page);
  EXPECT_EQ(fQuestions.size(), 2u);
  EXPECT_TRUE(vcl::FileExists(fDir.File("new.bmp")));
  EXPECT_TRUE(fErrors.empty()) << (fErrors.empty() ? "" : fErrors[0]);
}

TEST_F(Window, TheOptionsPageIsTheTargetsAndItsValuesReachTheFile) {
  const std::string png = fDir.File("photo.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string title;
  OpenThroughDialog(png, title);

  // One save after another, each of a type other than the one before.
  const struct {
    const char* Name;
    int Row;
    const char* Page;
    std::function<void(QWidget*)> Set;
  } saves[] = {
      {"r.tif", 4, "TIFF",
       [](QWidget* w) {
         if (auto* c = w->findChild<QComboBox*>("TIFF_Compression")) c->setCurrentIndex(5);  // LZW
       }},
      {"low.jpg", 1, "JPEG",
       [](QWidget* w) {
         if (auto* q = w->findChild<QSpinBox*>("JPEG_Quality")) q->setValue(5);
       }},
      {"high.jpg", 1, "JPEG",
       [](QWidget* w) {
         if (auto* q = w->findChild<QSpinBox*>("JPEG_Quality")) q->setValue(95);
       }},
      {"r.bmp", 9, "BMP", nullptr},
  };
  for (const auto& s : saves) {
    std::string page;
    SaveThroughDialog(s.Name, s.Row, page, s.Set);
    EXPECT_EQ(page, s.Page) << s.Name;
    ASSERT_TRUE(vcl::FileExists(fDir.File(s.Name))) << s.Name;
  }
  EXPECT_TRUE(fErrors.empty()) << (fErrors.empty() ? "" : fErrors[0]);
  // The compression chosen on the page is the file's.
  bl::TPelmoraIO tiff(nullptr);
  ASSERT_TRUE(tiff.ParamsFromFile(fDir.File("r.tif"), true));
  EXPECT_EQ(tiff.Params().TIFF_Compression(), bl::ioTIFF_LZW);
  // The quality too: the low one is the smaller file.
  EXPECT_LT(FileBytes(fDir.File("low.jpg")).size(), FileBytes(fDir.File("high.jpg")).size());
}

TEST_F(Window, NamesWithoutAnExtension) {
  const std::string png = fDir.File("photo.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string title, page;
  OpenThroughDialog(png, title);
  const std::vector<uint8_t> shown = Pixels(fForm.ViewWidget()->Bitmap());

  // Saved: the chosen row's extension is added, and the file is of that type.
  const struct {
    const char* Typed;
    int Row;
    const char* Saved;
    bl::TIOFileType Type;
  } saves[] = {{"noext", 7, "noext.png", 8}, {"plainbmp", 9, "plainbmp.bmp", 5}};
  for (const auto& s : saves) {
    SaveThroughDialog(s.Typed, s.Row, page);
    EXPECT_FALSE(vcl::FileExists(fDir.File(s.Typed))) << s.Typed;
    ASSERT_TRUE(vcl::FileExists(fDir.File(s.Saved))) << s.Saved;
    EXPECT_EQ(bl::DetectFileType(fDir.File(s.Saved), 0), s.Type) << s.Saved;
    EXPECT_EQ(fForm.LastFileName(), fDir.File(s.Saved));
  }

  // Opened: the typed name as it stands, read by its content.
  const std::string plain = WriteFile(fDir.File("picture"), FileBytes(png));
  std::vector<std::string> boxes;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxes.push_back(box->text().toStdString());
      box->reject();
    }
  });
  closer.start(20);
  auto* comp = &fForm.FileOpenDialog1;
  // The dialog opens in the folder of the last file, with that file
  // selected once the folder is read. A user typing into the name box
  // (which has the focus then) unselects it; here the selection is cleared
  // once it is made, and the name typed after that.
  When([comp] {
         QFileDialog* d = comp->QtDialog();
         if (d == nullptr || !d->isVisible()) return false;
         auto* list = d->findChild<QListView*>("listView");
         return list != nullptr && list->selectionModel() != nullptr && list->selectionModel()->hasSelection();
       },
       [&, comp] {
         QFileDialog* d = comp->QtDialog();
         d->findChild<QListView*>("listView")->selectionModel()->clearSelection();
         d->findChild<QLineEdit*>("fileNameEdit")->setText("picture");
         static_cast<QDialog*>(d)->accept();
         if (d->isVisible()) static_cast<QDialog*>(d)->reject();
       });
  fForm.Open2->click();
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_EQ(fForm.windowTitle().toStdString(), "Using Tolvane- " + plain);
  EXPECT_EQ(fForm.LastFileName(), plain);
  EXPECT_TRUE(Pixels(fForm.ViewWidget()->Bitmap()) == shown);
  EXPECT_TRUE(fErrors.empty()) << (fErrors.empty() ? "" : fErrors[0]);
}

TEST_F(Window, TheSidePanelDescribesTheSelectionHoweverItIsMade) {
  const std::string png = fDir.File("photo.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  const std::string noext = WriteFile(fDir.File("noext"), std::string(100, 'n'));
  const std::string bad = WriteFile(fDir.File("bad.png"), std::string(2048, 'b'));
  const std::string notes = WriteFile(fDir.File("notes.txt"), std::string(10, 't'));
  const std::vector<std::string> unreadable{"", "", "", "", tolvane::NotReadableText};

  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  auto* comp = &fForm.FileOpenDialog1;
  When([comp] { return comp->QtDialog() != nullptr && comp->QtDialog()->isVisible(); },
       [&, comp] {
         QFileDialog* d = comp->QtDialog();
         d->setDirectory(QString::fromStdString(fDir.Path()));
         d->selectNameFilter(d->nameFilters().filter("All Files").front());
         auto read = [&, d](const std::string& How) {
           std::vector<std::string> texts;
           for (int i = 1; i <= 7; ++i) texts.push_back(Text(d, i));
           seen.push_back({How, texts});
         };
         When([d, png, noext] { return PickFile(d, png) && PickFile(d, noext); },
              [&, d, read] {
                auto* list = d->findChild<QListView*>("listView");
                auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
                PickFile(d, png);
                read("click photo.png");
                PickFile(d, noext);
                read("click noext");
                PickFile(d, bad);
                read("click bad.png");
                // Typed as a user types: into the box that has the focus.
                edit->setFocus();
                edit->clear();
                edit->insert("photo.png");
                read("typed photo.png");
                edit->clear();
                edit->insert("absent.png");
                read("typed absent.png");
                PickFile(d, notes);
                read("click notes.txt");
                // From notes.txt to photo.png with the arrow keys, wherever the list puts them.
                auto row = [d, list](const std::string& File) {
                  const QModelIndex index = d->findChild<QFileSystemModel*>()->index(QString::fromStdString(File));
                  auto* proxy = qobject_cast<QAbstractProxyModel*>(list->model());
                  return (proxy != nullptr ? proxy->mapFromSource(index) : index).row();
                };
                const int steps = row(png) - row(notes);
                for (int i = 0; i < std::abs(steps); ++i) {
                  QKeyEvent key(QEvent::KeyPress, steps > 0 ? Qt::Key_Down : Qt::Key_Up, Qt::NoModifier);
                  QApplication::sendEvent(list, &key);
                }
                read("arrow keys");
                static_cast<QDialog*>(d)->reject();
              });
       });
  fForm.Open2->click();
  ASSERT_EQ(seen.size(), 7u);
  auto head = [](const std::vector<std::string>& t) { return std::vector<std::string>(t.begin(), t.begin() + 5); };
  for (size_t i : {0, 3, 6}) {
    SCOPED_TRACE(seen[i].first);
    EXPECT_EQ(seen[i].second[0], "1");
    EXPECT_EQ(seen[i].second[2], "40 pixels x 30 pixels");
    EXPECT_EQ(seen[i].second[4], "Portable Network Graphics (PNG)");
  }
  EXPECT_EQ(head(seen[1].second), unreadable) << seen[1].first;
  EXPECT_EQ(seen[1].second[5], "100 bytes");
  EXPECT_EQ(head(seen[2].second), unreadable) << seen[2].first;
  EXPECT_EQ(seen[2].second[5], "2 Kb");
  EXPECT_EQ(seen[4].second, std::vector<std::string>(7, "")) << seen[4].first;
  EXPECT_EQ(head(seen[5].second), unreadable) << seen[5].first;
  EXPECT_EQ(seen[5].second[5], "10 bytes");
}

TEST_F(Window, SaveAsWithNothingOnShowSaysSo) {
  int dialogs = 0;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      ++dialogs;
      d->reject();
    }
  });
  closer.start(20);
  fForm.SaveAs2->click();
  closer.stop();
  EXPECT_EQ(dialogs, 0);
  ASSERT_EQ(fMessages.size(), 1u);
  EXPECT_NE(fMessages[0].find("no image to save"), std::string::npos) << fMessages[0];
  EXPECT_EQ(fForm.windowTitle().toStdString(), "Using Tolvane");
  EXPECT_TRUE(fErrors.empty());
}

}  // namespace

namespace {

// The bytes of a file made in the test, cut to Size.
std::string CutCopy(const std::string& From, const std::string& To, size_t Size) {
  return WriteFile(To, FileBytes(From).substr(0, Size));
}

// A picture with detail everywhere, so that its coded data is long and a
// cut falls inside it.
QImage Noise(int Width, int Height) {
  QImage image(Width, Height, QImage::Format_RGB888);
  uint32_t seed = 12345;
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) {
      seed = seed * 1103515245u + 12345u;
      image.setPixel(x, y, qRgb((seed >> 8) & 0xFF, (seed >> 16) & 0xFF, (x * 4 + y) & 0xFF));
    }
  return image;
}

// A file cut before any row of its picture arrives gives nothing to show:
// the picture on show stays, and the message says the file could not be
// read (and why), not that part of it was. A file that gave rows shows
// them (ACutFileShowsTheRowsItHasAndSaysItIsDamaged).
TEST_F(Window, AFileThatGaveNoRowsKeepsThePictureOnShow) {
  const std::string png = fDir.File("photo.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string title;
  OpenThroughDialog(png, title);
  ASSERT_EQ(fForm.LastFileName(), png);
  const std::vector<uint8_t> shown = Pixels(fForm.ViewWidget()->Bitmap());

  // One compressed block of rows: a cut inside it leaves the decoder no row.
  const std::string whole = fDir.File("whole.png");
  ASSERT_TRUE(Noise(60, 60).save(QString::fromStdString(whole), "PNG"));
  const size_t pngSize = FileBytes(whole).size();
  // An HD Photo file written by the library, cut well inside its data.
  bl::TPelmoraIO writer(nullptr);
  ASSERT_TRUE(writer.LoadFromFile(whole, true));
  const std::string hdp = fDir.File("whole.wdp");
  writer.SaveToFile(hdp, 0);
  ASSERT_FALSE(writer.Aborting()) << bl::FailureText(writer.LastFailure());

  const struct {
    std::string From, Name;
    size_t Size;
  } cases[] = {
      {whole, "cut.png", pngSize * 6 / 10},
      {hdp, "cut.wdp", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string cut = CutCopy(c.From, fDir.File(c.Name), c.Size);
    fErrors.clear();
    fMessages.clear();
    OpenThroughDialog(cut, title);
    EXPECT_TRUE(fMessages.empty()) << fMessages.front();
    ASSERT_EQ(fErrors.size(), 1u);
    EXPECT_EQ(fErrors[0].rfind("Cannot load file \"" + cut + "\": ", 0), 0u) << fErrors[0];
    EXPECT_EQ(fErrors[0].find("only part"), std::string::npos) << fErrors[0];
    ExpectShowing(fForm, png, shown);
  }
}

// A save onto a full disk says so, in the words every format shares, and
// leaves nothing behind. The full disk is the system's full device behind
// the name.
TEST_F(Window, ASaveOntoAFullDiskSaysTheDiskIsFull) {
  const std::string png = fDir.File("photo.png");
  ASSERT_TRUE(Picture().save(QString::fromStdString(png), "PNG"));
  std::string title;
  OpenThroughDialog(png, title);
  ASSERT_EQ(fForm.LastFileName(), png);
  const struct {
    const char* Name;
    int Row;
  } cases[] = {{"full.png", 7}, {"full.bmp", 9}, {"full.tif", 4}, {"full.jpg", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string target = fDir.File(c.Name);
    const std::vector<std::string> before = FolderEntries(fDir.Path());
    ASSERT_EQ(symlink("/dev/full", target.c_str()), 0);
    fErrors.clear();
    std::string page;
    SaveThroughDialog(c.Name, c.Row, page);
    ASSERT_EQ(fErrors.size(), 1u);
    EXPECT_EQ(fErrors[0], "Cannot save file \"" + target + "\": the disk is full.");
    // Nothing partial is left, not even the new name.
    EXPECT_EQ(FolderEntries(fDir.Path()), before);
    EXPECT_EQ(fForm.LastFileName(), png);
    EXPECT_EQ(fForm.windowTitle().toStdString(), "Using Tolvane- " + png);
  }
}

// The preselected row of the Open dialog shows every file the program
// reads, whatever its format; "All Files" also shows the rest.
TEST_F(Window, TheOpenDialogShowsEveryReadableFileAtOnce) {
  const std::vector<std::string> readable{"a.webp", "a.heic", "a.avif", "a.psd", "a.tga", "a.pgm", "a.dcm",
                                          "a.svg",  "a.dds",  "a.wdp",  "a.jxr", "a.png", "a.JPG", "a.cur"};
  for (const std::string& name : readable) fDir.Write(name, 10);
  const std::string notes = fDir.Write("notes.txt", 10);
  const std::string first = fDir.File("a.png");

  std::string preselected;
  std::vector<std::string> hidden;
  bool notesShown = true;
  auto* comp = &fForm.FileOpenDialog1;
  When([comp] { return comp->QtDialog() != nullptr && comp->QtDialog()->isVisible(); },
       [&, comp] {
         QFileDialog* d = comp->QtDialog();
         d->setDirectory(QString::fromStdString(fDir.Path()));
         preselected = d->selectedNameFilter().toStdString();
         When([d, first] { return PickFile(d, first); },
              [&, d] {
                for (const std::string& name : readable)
                  if (!PickFile(d, fDir.File(name))) hidden.push_back(name);
                notesShown = PickFile(d, notes);
                static_cast<QDialog*>(d)->reject();
              });
       });
  fForm.Open2->click();
  EXPECT_EQ(preselected.rfind("Common Graphic Files (", 0), 0u) << preselected;
  EXPECT_TRUE(hidden.empty()) << hidden.front();
  EXPECT_FALSE(notesShown);
}

// A photo whose camera held it sideways shows upright, and a save of it
// is upright in every viewer: the pixels turned, the tag reset.
TEST_F(Window, PhotosStandUprightAndSaveSo) {
  // 40 x 20, red left, blue right, tagged "turn 90 degrees clockwise to show".
  bl::TPelmoraIO maker(nullptr);
  ASSERT_TRUE(maker.BLBitmap()->Allocate(40, 20, bl::bl24RGB, 0, 255));
  for (int y = 0; y < 20; ++y) {
    auto* row = static_cast<uint8_t*>(maker.BLBitmap()->GetScanline(y));
    for (int x = 0; x < 40; ++x) {
      row[3 * x] = x < 20 ? 0 : 255;      // blue
      row[3 * x + 2] = x < 20 ? 255 : 0;  // red
    }
  }
  maker.Params().SetEXIF_Orientation(6);
  maker.Params().SetEXIF_HasEXIFData(true);
  const std::string photo = fDir.File("phone.jpg");
  maker.SaveToFile(photo, 0);
  ASSERT_FALSE(maker.Aborting());

  std::string title;
  const std::vector<std::string> panel = OpenThroughDialog(photo, title);
  ASSERT_EQ(fForm.LastFileName(), photo);
  // The side panel gives the size the window will show.
  ASSERT_EQ(panel.size(), 8u);
  EXPECT_EQ(panel[2], "20 pixels x 40 pixels");
  bl::TBLBitmap& shown = fForm.ViewWidget()->Bitmap();
  ASSERT_EQ(shown.Width(), 20);
  ASSERT_EQ(shown.Height(), 40);
  // The left side of the sensor is the top of the picture.
  const auto* top = static_cast<const uint8_t*>(shown.GetScanline(5));
  const auto* bottom = static_cast<const uint8_t*>(shown.GetScanline(34));
  EXPECT_GT(top[3 * 10 + 2], 200);
  EXPECT_GT(bottom[3 * 10], 200);
  EXPECT_EQ(fForm.StatusPanels[2]->text().toStdString(), "20 x 40 pixels");

  for (const auto& [name, row] : {std::pair<const char*, int>{"upright.jpg", 1}, {"upright.tif", 4}}) {
    SCOPED_TRACE(name);
    std::string page;
    SaveThroughDialog(name, row, page);
    // Read as stored, without turning: the pixels stand upright and the
    // tag asks for no turn.
    bl::TPelmoraIO reread(nullptr);
    ASSERT_TRUE(reread.LoadFromFile(fDir.File(name), true));
    EXPECT_EQ(reread.BLBitmap()->Width(), 20);
    EXPECT_EQ(reread.BLBitmap()->Height(), 40);
    EXPECT_LE(reread.Params().EXIF_Orientation(), 1);
  }
  EXPECT_TRUE(fErrors.empty()) << fErrors.front();
}

// A 16-bit grey picture keeps its depth through Save As into types that
// hold 16 bits, and a save into a type that does not (JPEG) changes only
// the file: the picture on show stays 16-bit.
TEST_F(Window, SixteenBitPicturesKeepTheirDepthThroughSaveAs) {
  QImage deep(300, 4, QImage::Format_Grayscale16);
  for (int y = 0; y < 4; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(deep.scanLine(y));
    for (int x = 0; x < 300; ++x) row[x] = static_cast<uint16_t>(x * 200 + y);
  }
  const std::string png = fDir.File("deep.png");
  ASSERT_TRUE(deep.save(QString::fromStdString(png), "PNG"));
  std::string title;
  OpenThroughDialog(png, title);
  ASSERT_EQ(fForm.LastFileName(), png);
  const bl::TBLPixelFormat format = fForm.ViewWidget()->Bitmap().PixelFormat();
  ASSERT_EQ(fForm.StatusPanels[3]->text().toStdString(), "RGB 16-bit");

  const struct {
    const char* Name;
    int Row;
    bool Deep;
  } saves[] = {{"low.jpg", 1, false}, {"copy.png", 7, true}, {"copy.tif", 4, true}};
  for (const auto& s : saves) {
    SCOPED_TRACE(s.Name);
    std::string page;
    SaveThroughDialog(s.Name, s.Row, page);
    ASSERT_TRUE(fErrors.empty()) << fErrors.front();
    EXPECT_EQ(fForm.ViewWidget()->Bitmap().PixelFormat(), format);
    EXPECT_EQ(fForm.StatusPanels[3]->text().toStdString(), "RGB 16-bit");
    if (!s.Deep) continue;
    // Read back as stored: 300 distinct levels, as written.
    bl::TPelmoraIO back(nullptr);
    back.Params().SetNativePixelFormat(true);
    ASSERT_TRUE(back.LoadFromFile(fDir.File(s.Name), true));
    ASSERT_EQ(back.BLBitmap()->PixelFormat(), bl::bl16g);
    std::set<uint16_t> levels;
    const auto* row = static_cast<const uint16_t*>(back.BLBitmap()->GetScanline(2));
    for (int x = 0; x < back.BLBitmap()->Width(); ++x) levels.insert(row[x]);
    EXPECT_EQ(levels.size(), 300u);
    EXPECT_EQ(row[299], 299 * 200 + 2);
  }
}

// A video picked under All Files is described: its frames, size and kind.
TEST_F(Window, TheSidePanelDescribesAVideo) {
  const struct {
    const char* Name;
    const char* Codec;
    const char* Type;
  } videos[] = {{"clip.avi", "mjpeg", "Video (AVI)"}, {"clip.mp4", "mpeg4", "Video (MP4)"}};
  for (const auto& v : videos) {
    SCOPED_TRACE(v.Name);
    const std::string file = fDir.File(v.Name);
    const std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v " +
                                std::string(v.Codec) + " '" + file + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<std::string> texts;
    auto* comp = &fForm.FileOpenDialog1;
    When([comp] { return comp->QtDialog() != nullptr && comp->QtDialog()->isVisible(); },
         [&, comp] {
           QFileDialog* d = comp->QtDialog();
           d->setDirectory(QString::fromStdString(fDir.Path()));
           d->selectNameFilter(d->nameFilters().filter("All Files").front());
           When([d, file] { return PickFile(d, file); },
                [&, d] {
                  for (int i = 1; i <= 7; ++i) texts.push_back(Text(d, i));
                  static_cast<QDialog*>(d)->reject();
                });
         });
    fForm.Open2->click();
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts[0], "5");
    EXPECT_EQ(texts[2], "64 pixels x 48 pixels");
    EXPECT_EQ(texts[4], v.Type);
    EXPECT_NE(texts[4], tolvane::NotReadableText);
  }
}

// Smaller things a user meets: the zoom AutoFit shows is the zoom the view
// holds; a CMYK photo's depth is named CMYK; a load shows the wait cursor.
TEST_F(Window, ZoomLabelCmykDepthAndTheWaitCursor) {
  QImage icon(16, 16, QImage::Format_RGB888);
  icon.fill(qRgb(200, 40, 40));
  const std::string small = fDir.File("icon.png");
  ASSERT_TRUE(icon.save(QString::fromStdString(small), "PNG"));

  std::vector<int> cursors;
  fForm.ViewWidget()->IO().SetOnProgress([&cursors](vcl::TObject*, int32_t) {
    const QCursor* c = QApplication::overrideCursor();
    cursors.push_back(c != nullptr ? c->shape() : -1);
  });
  std::string title;
  OpenThroughDialog(small, title);
  ASSERT_EQ(fForm.LastFileName(), small);
  ASSERT_FALSE(cursors.empty());
  for (int shape : cursors) EXPECT_EQ(shape, Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // The fit of a 16 x 16 icon asks for more than the track bar's 500 %:
  // the zoom holds at 500, and the label says so, also after the window
  // changes size and the view fits again.
  fForm.AutoFit1->click();
  QApplication::processEvents();
  for (int width : {519, 700}) {
    SCOPED_TRACE(width);
    fForm.resize(width, fForm.height());
    QApplication::processEvents();
    EXPECT_EQ(fForm.ViewWidget()->Zoom(), 500);
    EXPECT_EQ(fForm.LabelZoom1->text().toStdString(), "500%");
    EXPECT_EQ(fForm.TrackBar1->value(), 500);
  }

  // A CMYK JPEG, written by the library.
  bl::TPelmoraIO maker(nullptr);
  ASSERT_TRUE(maker.LoadFromFile(small, true));
  maker.Params().SetJPEG_ColorSpace(bl::ioJPEG_CMYK);
  const std::string cmyk = fDir.File("print.jpg");
  maker.SaveToFile(cmyk, 0);
  ASSERT_FALSE(maker.Aborting());
  OpenThroughDialog(cmyk, title);
  ASSERT_EQ(fForm.LastFileName(), cmyk);
  EXPECT_EQ(fForm.StatusPanels[3]->text().toStdString(), "CMYK 32-bit");
  // Its inks show as the colour they print.
  const QImage drawn = fForm.ViewWidget()->RenderedImage();
  ASSERT_FALSE(drawn.isNull());
  const QColor centre = drawn.pixelColor(drawn.width() / 2, drawn.height() / 2);
  EXPECT_NEAR(centre.red(), 200, 12);
  EXPECT_NEAR(centre.green(), 40, 12);
  EXPECT_NEAR(centre.blue(), 40, 12);
}

}  // namespace
