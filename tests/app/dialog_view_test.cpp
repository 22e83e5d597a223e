// The dialog components over QFileDialog and the image view widget.
#include <gtest/gtest.h>

#include <QAbstractProxyModel>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "bitmap/bitmap.h"
#include "ui/file_dialog.h"
#include "ui/pelmora_view.h"

namespace {

using apptest::TempDir;

// Qt separates masks with spaces where the type list uses semicolons, and a repeated mask stays
// repeated. "*.*" becomes "*" because Qt would take the dot literally and hide a file such as
// noext.
TEST(FileDialog, QtFiltersKeepTheMasks) {
  EXPECT_EQ(ui::QtFilterOfType({"All", "*.*"}), "*");
  EXPECT_EQ(ui::QtFilterOfType({"Common", "*.tif;*.gif;*.tif"}), "*.tif *.gif *.tif");
  EXPECT_EQ(ui::QtFilterOfType({"One", "*.png"}), "*.png");
}

// The names the dialog lists in its folder once it has read it.
std::set<std::string> Listed(QFileDialog* Dialog) {
  std::set<std::string> names;
  // The object name is the one Qt's own file dialog widget gives its list, so this works only
  // while that widget is in use and not a native dialog.
  auto* list = Dialog->findChild<QListView*>("listView");
  auto* model = Dialog->findChild<QFileSystemModel*>();
  // An empty result reads as "not ready yet" to the polling callers, so a dialog still being built
  // is simply asked again.
  if (list == nullptr || model == nullptr) return names;
  QModelIndex root = model->index(Dialog->directory().absolutePath());
  // The index comes from the file system model. If the list shows that model through a proxy, the
  // index must be mapped first, since a model accepts only its own indexes.
  if (auto* proxy = qobject_cast<QAbstractProxyModel*>(list->model())) root = proxy->mapFromSource(root);
  for (int r = 0; r < list->model()->rowCount(root); ++r)
    names.insert(list->model()->index(r, 0, root).data().toString().toStdString());
  return names;
}

// Polls until Ready, then runs Step (inside the modal loop); after a minute
// or more of polls it runs Step anyway, so a test fails rather than hangs.
void When(std::function<bool()> Ready, std::function<void()> Step) {
  // The timer has no parent and deletes itself once it has fired for the last time. Ready and Step
  // are copied into the connection, so whatever they refer to must live until then.
  auto* timer = new QTimer;
  // The lambda captures by value and cannot change its copies, so the counter sits behind a shared
  // pointer.
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [=] {
    // 3000 polls at 20 ms make the minute. Slow calls to Ready stretch it.
    if (Ready() || ++*tries > 3000) {
      // The timer stops before Step runs, because Step may start another wait or close the dialog
      // and must not be entered twice.
      timer->stop();
      timer->deleteLater();
      Step();
    }
  });
  timer->start(20);
}

TEST(FileDialog, MasksMatchAnyCaseAndStarDotStarMatchesEveryFile) {
  apptest::App();
  TempDir dir;
  dir.Write("A.PNG", 3);
  dir.Write("b.txt", 3);
  dir.Write("noext", 3);
  ui::TFileOpenDialog open;
  open.FileTypes() = {{"All Files (*.*)", "*.*"}, {"Portable Network Graphics", "*.png"}};
  // Type indexes count from one, so 2 selects the PNG row and the dialog opens with that filter.
  open.SetFileTypeIndex(2);
  // No file x is written. The path serves to start the dialog in the temporary folder.
  open.SetFileName(dir.File("x"));
  std::set<std::string> pngOnly, all;
  // The wait is set up before Execute, which blocks in its modal loop until the dialog closes. The
  // step then runs inside that loop.
  When([&] { return open.QtDialog() != nullptr && Listed(open.QtDialog()).size() >= 1; },
       [&] {
         QFileDialog* d = open.QtDialog();
         pngOnly = Listed(d);
         d->selectNameFilter(d->nameFilters()[0]);
         // The list refills only after control returns to the event loop, so the new filter needs
         // a second wait. Three names are expected, including the one without a dot.
         When([&] { return Listed(open.QtDialog()).size() >= 3; },
              [&] {
                all = Listed(open.QtDialog());
                static_cast<QDialog*>(open.QtDialog())->reject();
              });
       });
  // The rejection in the inner step ends the loop and makes Execute answer false. If a wait runs
  // out, the steps still reject, and the sets below show what was missing.
  EXPECT_FALSE(open.Execute());
  EXPECT_EQ(pngOnly, std::set<std::string>({"A.PNG"}));
  EXPECT_EQ(all, std::set<std::string>({"A.PNG", "b.txt", "noext"}));
  EXPECT_EQ(open.Dialog(), nullptr);  // the run's dialog object is gone
}

// Writes button clicks and its own destruction into the caller's log and answers E_NOTIMPL to the
// other events. The order of the entries then tells when the dialog let go of it.
class RecordingSink : public ui::IFileDialogEvents, public ui::IFileDialogControlEvents {
public:
  explicit RecordingSink(std::vector<std::string>& Log) : fLog(Log) {}
  ~RecordingSink() override { fLog.push_back("freed"); }
  ui::HRESULT OnFileOk(ui::IFileDialog*) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnFolderChanging(ui::IFileDialog*, ui::IShellItem*) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnFolderChange(ui::IFileDialog*) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnSelectionChange(ui::IFileDialog*) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnShareViolation(ui::IFileDialog*, ui::IShellItem*, uint32_t&) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnTypeChange(ui::IFileDialog*) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnOverwrite(ui::IFileDialog*, ui::IShellItem*, uint32_t&) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnItemSelected(ui::IFileDialog*, uint32_t, uint32_t) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnButtonClicked(ui::IFileDialog*, uint32_t Id) override {
    fLog.push_back("button " + std::to_string(Id));
    return ui::S_OK;
  }
  ui::HRESULT OnCheckButtonToggled(ui::IFileDialog*, uint32_t, bool) override { return ui::E_NOTIMPL; }
  ui::HRESULT OnControlActivating(ui::IFileDialog*, uint32_t) override { return ui::E_NOTIMPL; }

private:
  // A reference, so the log has to outlive the sink, whose destructor still writes to it.
  std::vector<std::string>& fLog;
};

TEST(FileDialog, CustomControlsLiveInTheSidePanelAndTheSinkDiesWithTheRun) {
  apptest::App();
  std::vector<std::string> log;
  ui::TFileSaveDialog save;
  save.FileTypes() = {{"Portable Network Graphics", "*.png"}};
  // Runs during Execute, when the dialog object exists. Controls can be added only through that
  // object, so they are built anew for a run.
  save.OnExecute = [&](ui::TCustomFileDialog& d) {
    ui::IFileDialogCustomize* c = d.Dialog()->QueryCustomize();
    // A failure here leaves the lambda, not the test, so the dialog would still open without its
    // controls.
    ASSERT_NE(c, nullptr);
    c->StartVisualGroup(1200, "Frames");
    c->AddText(1, "");
    c->EndVisualGroup();
    EXPECT_EQ(c->AddText(1, "again"), ui::E_FAIL);  // identifiers are unique
    c->AddPushButton(1900, "Advanced");
    c->MakeProminent(1900);
    uint32_t cookie = 0;
    // The temporary pointer is the only one this test makes, so the sink lives exactly as long as
    // the dialog keeps it.
    d.Dialog()->Advise(std::make_shared<RecordingSink>(log), cookie);
  };
  std::string group, text, title, box;
  // Waiting for visibility ensures that OnExecute has run and the widgets looked up below exist.
  When([&] { return save.QtDialog() != nullptr && save.QtDialog()->isVisible(); },
       [&] {
         QFileDialog* d = save.QtDialog();
         ui::IFileDialog* f = save.Dialog();
         f->QueryCustomize()->SetControlLabel(1, "3");
         f->SetTitle("Save As- x");
         f->SetFileName("typed.png");
         f->GetFileName(box);
         // The widgets are found by kind and identifier: group 1200 is "group1200", text 1 is
         // "text1". The texts are copied out because the dialog is gone once Execute returns.
         group = d->findChild<QGroupBox*>("group1200")->title().toStdString();
         text = d->findChild<QLabel*>("text1")->text().toStdString();
         title = d->windowTitle().toStdString();
         // The click reaches the sink at once, so it is logged before the rejection.
         d->findChild<QPushButton*>("button1900")->click();
         static_cast<QDialog*>(d)->reject();
       });
  EXPECT_FALSE(save.Execute());
  EXPECT_EQ(group, "Frames");
  EXPECT_EQ(text, "3");
  EXPECT_EQ(title, "Save As- x");
  EXPECT_EQ(box, "typed.png");
  // "freed" is present as soon as Execute has returned, which shows that the component keeps no
  // reference to the sink after the run.
  EXPECT_EQ(log, std::vector<std::string>({"button 1900", "freed"}));
}

TEST(ImageView, FitZoomAndOrigin) {
  apptest::App();
  ui::TPelmoraView view;
  view.resize(400, 200);
  view.show();
  // The resize and show take effect through events; without them the viewport could still have
  // another size.
  QApplication::processEvents();
  std::vector<ui::TViewChange> changes;
  view.SetOnViewChange([&](ui::TViewChange c) { changes.push_back(c); });
  view.Bitmap().Allocate(10, 10, bl::bl24RGB, 0, 255);
  view.Fit(true, 0);
  const QSize area = view.maximumViewportSize();
  // Zoom is a percentage, so the shorter side s of the area over 10 image pixels gives s / 10 *
  // 100. A side of 198 would give 1980.
  EXPECT_DOUBLE_EQ(view.Zoom(), std::min(area.width(), area.height()) * 10.0);
  EXPECT_EQ(changes.size(), 1u);
  view.SetZoom(view.Zoom());  // no change, no report
  EXPECT_EQ(changes.size(), 1u);
  // A large image scrolls; the origin stays inside it.
  view.Bitmap().Allocate(2000, 1000, bl::bl24RGB, 0, 255);
  view.SetZoom(100);
  view.SetViewX(5000);
  // The largest origin is the one that puts the image's right edge on the viewport's right edge,
  // so 5000 is cut back to that.
  EXPECT_EQ(view.ViewX(), 2000 - view.viewport()->width());
  view.SetViewY(-4);
  EXPECT_EQ(view.ViewY(), 0);
  view.Fit(false, 0);  // shrinks, never enlarges
  EXPECT_LT(view.Zoom(), 100);
  EXPECT_EQ(view.ViewX(), 0);
  view.SetZoom(0);  // kept above zero
  EXPECT_GT(view.Zoom(), 0);
  EXPECT_FALSE(view.RenderedImage().isNull());
}

TEST(ImageView, IOComponentIsAttachedAndPostsArriveOnTheMainThread) {
  apptest::App();
  // Held by pointer so that the view can be destroyed while a message is still waiting.
  auto view = std::make_unique<ui::TPelmoraView>();
  bl::TPelmoraIO& io = view->IO();
  EXPECT_EQ(&io, &view->IO());
  EXPECT_EQ(io.BLBitmap(), &view->Bitmap());
  EXPECT_NE(io.AttachedPelmora(), nullptr);
  // A value no posted message carries, so an early call would show.
  int progress = -1;
  io.SetOnProgress([&](vcl::TObject*, int32_t p) { progress = p; });
  io.AttachedPelmora()->PostViewMessage(bl::BLM_IOPROGRESS, 42, 0);
  EXPECT_EQ(progress, -1);  // queued, not called in place
  QApplication::processEvents();
  EXPECT_EQ(progress, 42);
  // A message posted just before the view goes is dropped, not delivered to freed memory.
  io.AttachedPelmora()->PostViewMessage(bl::BLM_IOPROGRESS, 7, 0);
  // The view must go before the events run; the other way round the 7 would be delivered and the
  // last check would fail.
  view.reset();
  QApplication::processEvents();
  EXPECT_EQ(progress, 42);
}

}  // namespace

namespace {

TEST(ImageView, PaintsTheImageCentredOverItsBackground) {
  apptest::App();
  ui::TPelmoraView view;
  view.resize(100, 80);
  view.show();
  QApplication::processEvents();
  bl::TBLBitmap& bitmap = view.Bitmap();
  bitmap.Allocate(4, 2, bl::bl24RGB, 0, 255);
  for (int x = 0; x < 4; ++x) {
    // TRGB lists blue first, so 255 in the last place is red.
    bitmap.SetPixels_bl24RGB(x, 0, bl::TRGB{0, 0, 255});  // red row
    bitmap.SetPixels_bl24RGB(x, 1, bl::TRGB{255, 0, 0});  // blue row
  }
  view.SetBackground(0x00FF00);  // green
  view.SetZoom(1000);            // 40 x 20 on screen
  const QImage shot = view.RenderedImage();
  const QSize area = view.viewport()->size();
  // The image is centred in the viewport, and halves are cut off as whole numbers. In an area 100
  // wide it would start at 30.
  const int left = (area.width() - 40) / 2, top = (area.height() - 20) / 2;
  // At ten screen pixels per image pixel, an offset of 5 hits the middle of image pixel (0, 0),
  // and (35, 15) below hits the middle of (3, 1). Sampling in the middle keeps clear of the
  // borders.
  EXPECT_EQ(shot.pixel(left + 5, top + 5), qRgb(255, 0, 0));
  EXPECT_EQ(shot.pixel(left + 35, top + 15), qRgb(0, 0, 255));
  EXPECT_EQ(shot.pixel(1, 1), qRgb(0, 255, 0));
  // A transparent image over the chessboard shows the board when alpha is on.
  bl::TBLBitmap* alpha = bitmap.AlphaChannel();
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) alpha->SetPixels_bl8(x, y, 0);
  view.SetBackgroundStyle(ui::blbsChessboard);
  view.SetEnableAlphaChannel(true);
  const QImage through = view.RenderedImage();
  const QRgb seen = through.pixel(left + 5, top + 5);
  // The board is made of the background colour and white. Either is accepted, since the test does
  // not fix where the squares begin.
  EXPECT_TRUE(seen == qRgb(0, 255, 0) || seen == qRgb(255, 255, 255)) << std::hex << seen;
  view.SetEnableAlphaChannel(false);
  EXPECT_EQ(view.RenderedImage().pixel(left + 5, top + 5), qRgb(255, 0, 0));
}

// A shrunk view averages: stripes one pixel wide at 50% come out as their
// mean, not as every other stripe.
TEST(ImageView, ShrunkViewsAverageThePixels) {
  apptest::App();
  ui::TPelmoraView view;
  view.resize(100, 80);
  view.show();
  QApplication::processEvents();
  bl::TBLBitmap& bitmap = view.Bitmap();
  bitmap.Allocate(40, 40, bl::bl24RGB, 0, 255);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      // Even columns are 0 and odd ones 200, so picking single columns would give one of those two
      // values and not 100.
      const uint8_t v = x % 2 == 0 ? 0 : 200;
      bitmap.SetPixels_bl24RGB(x, y, bl::TRGB{v, v, v});
    }
  view.SetZoom(50);  // 20 x 20 on screen
  const QImage shot = view.RenderedImage();
  const QSize area = view.viewport()->size();
  const int left = (area.width() - 20) / 2, top = (area.height() - 20) / 2;
  // At 50% a screen pixel covers two columns, one of each kind: (0 + 200) / 2 = 100. The two
  // outermost columns on either side are left out, so blending at the edge does not matter.
  for (int x = 2; x < 18; ++x) EXPECT_EQ(shot.pixel(left + x, top + 10), qRgb(100, 100, 100)) << x;
}

}  // namespace
