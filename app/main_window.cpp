#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QSlider>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "app/dialog_events.h"
#include "app/shell_texts.h"
#include "bitmap/bitmap.h"
#include "foundation/failure.h"
#include "foundation/files.h"
#include "io/file_formats.h"
#include "io/format_detection.h"
#include "io/pelmora_io.h"
#include "params/image_params.h"
#include "platform/graphics/colors.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/numerics.h"
#include "ui/application.h"
#include "ui/text_metrics.h"

namespace tolvane {

namespace {

// The Open dialog's own entries before the formats' (io/file_formats.h);
// the masks go to the dialog as they stand.
constexpr const char* kAllFilesCaption = "All Files (*.*)";
constexpr const char* kCommonCaption = "Common Graphic Files";

// Every extension the library reads, so that the preselected row hides no
// file the program can open.
std::string CommonMasks() {
  std::string masks;
  for (const std::string& ext : bl::ReadableExtensions()) masks += (masks.empty() ? "*." : ";*.") + ext;
  return masks;
}

QWidget* Strip(QWidget* Parent, int Height, bool Maroon) {
  auto* strip = new QWidget(Parent);
  strip->setFixedHeight(Height);
  strip->setAutoFillBackground(true);
  QPalette palette = strip->palette();
  const bl::TColor c = vcl::ColorToRGB(Maroon ? vcl::clMaroon : vcl::clBtnFace);
  palette.setColor(QPalette::Window, QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF));
  strip->setPalette(palette);
  return strip;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A reason ends the message: one full stop, whatever the codec's own text
// ends with.
std::string Sentence(std::string Text) {
  while (!Text.empty() && (Text.back() == '.' || Text.back() == ' ' || Text.back() == '\n')) Text.pop_back();
  return Text + ".";
}

// Why a load gave no picture: what is plain from the file itself (it is
// missing, empty or of no format), else the reason the reader recorded
// where it gave up, in plain words; without one, a guess from what the
// reader found: the header asks for more memory than the machine has, or
// the data is damaged.
std::string LoadFailureReason(const std::string& FileName, bl::TPelmoraIO& IO) {
  if (!vcl::FileExists(FileName)) return "the file does not exist";
  if (bl::GetFileSizeByName(FileName) == 0) return "the file is empty, it is not a readable image";
  if (bl::DetectFileType(FileName, 0) == 0) return "it is not a readable image";
  if (const std::string recorded = PlainFailureText(IO.LastFailure(), false); !recorded.empty()) return recorded;
  const bl::TIOParams& Params = IO.Params();
  const int64_t width = Params.Width(), height = Params.Height();
  if (width > 0 && height > 0) {
    const int64_t bits = std::max<int64_t>(24, static_cast<int64_t>(Params.BitsPerSample()) * Params.SamplesPerPixel());
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    const double needed = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(bits) / 8;
    if (pages > 0 && pageSize > 0 && needed > static_cast<double>(pages) * static_cast<double>(pageSize))
      return "the picture (" + FormatThousands(width) + " x " + FormatThousands(height) +
             " pixels) is too large for this machine's memory";
  }
  return "the file is damaged";
}

// The reason the component recorded for its last failed load, as a second
// line for the message; nothing when it recorded none.
std::string RecordedReason(const bl::TPelmoraIO& IO) {
  const std::string text = PlainFailureText(IO.LastFailure(), false);
  return text.empty() ? std::string() : "\nReason: " + Sentence(text);
}

// Whether a failed load handed back pixels it decoded. A reader clears
// what it did not decode (no pixel it did not write reaches the caller),
// so a picture without one set bit holds nothing from the file: a cut file
// whose first rows never arrived, or a codec that allocated and gave up.
bool HoldsDecodedPixels(bl::TBLBitmap& Image) {
  if (Image.IsEmpty() || Image.Width() <= 0 || Image.Height() <= 0) return false;
  // Only the bytes of the pixels: a row's padding was never the reader's.
  const size_t length = static_cast<size_t>((static_cast<int64_t>(Image.Width()) * Image.BitCount() + 7) / 8);
  for (int32_t y = 0; y < Image.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(Image.GetScanline(y));
    if (std::any_of(row, row + length, [](uint8_t b) { return b != 0; })) return true;
  }
  return false;
}

// The wait cursor while the window is busy with a load or a save; the
// previous cursor comes back on every road out.
class TBusyCursor {
public:
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// The file type a save under FileName writes, as the save picks it from
// the extension; 0 when the extension names none.
bl::TIOFileType SaveFileType(const std::string& FileName) {
  const bl::TIOFileType type = bl::TPelmoraIO::ExtensionToFileType(FileName, false, true);
  if (type == 0 && LowerAscii(vcl::ExtractFileExt(FileName)) == ".pdf") return bl::iftPDF;
  return type;
}

// The picture on show and its parameters, moved aside while a load runs.
class TShownImage {
public:
  explicit TShownImage(bl::TPelmoraIO& IO) : fIO(IO) {
    fParams.Assign(&IO.Params());
    if (bl::TBLBitmap* bitmap = IO.BLBitmap()) bitmap->Swap(&fBitmap);
  }
  // Puts the picture and the parameters back in place of whatever the
  // load left, and tells an attached view that its image changed.
  void Restore() {
    if (bl::TBLBitmap* bitmap = fIO.BLBitmap()) {
      bitmap->FreeImage(true);
      bitmap->Swap(&fBitmap);
    }
    fIO.Params().Assign(&fParams);
    fIO.Update();
  }

private:
  bl::TPelmoraIO& fIO;
  bl::TIOParams fParams{nullptr};
  bl::TBLBitmap fBitmap;
};

// The picture on show during a Save As, kept aside: what the options page
// and the writer convert is undone, and the parameters keep telling the
// picture's own depth.
class TShownPicture {
public:
  explicit TShownPicture(bl::TPelmoraIO& IO)
      : fIO(IO), fBits(IO.Params().BitsPerSample()), fSamples(IO.Params().SamplesPerPixel()) {
    // The page and the writers' conversions go to 24-bit RGB, which a
    // 24-bit or 1-bit picture needs none of: those are not copied (a
    // large photo would need its memory twice).
    if (bl::TBLBitmap* bitmap = IO.BLBitmap()) {
      fFormat = bitmap->PixelFormat();
      if (fFormat != bl::bl24RGB && fFormat != bl::bl1g) fKept.Assign(bitmap);
    }
  }
  // The picture as it was, into the component, where anything changed it.
  void PutBack() {
    bl::TBLBitmap* bitmap = fIO.BLBitmap();
    if (bitmap != nullptr && !fKept.IsEmpty() &&
        (bitmap->PixelFormat() != fFormat || bitmap->Width() != fKept.Width() || bitmap->Height() != fKept.Height())) {
      bitmap->Assign(&fKept);
      fIO.Update();
    }
    fIO.Params().SetBitsPerSample(fBits);
    fIO.Params().SetSamplesPerPixel(fSamples);
  }

private:
  bl::TPelmoraIO& fIO;
  bl::TBLBitmap fKept;
  bl::TBLPixelFormat fFormat = bl::blNull;
  int32_t fBits, fSamples;
};

}  // namespace

TForm1::TForm1(std::unique_ptr<ui::IPelmoraView> View, QWidget* Parent) : QMainWindow(Parent) {
  setObjectName("Form1");
  setWindowTitle("Using Tolvane");
  // Tahoma 8 pt where it is installed, else a face of the same size.
  QFont font;
  font.setFamilies({"Tahoma", "Liberation Sans", "DejaVu Sans"});
  font.setPixelSize(11);
  setFont(font);
  setWindowIcon(style()->standardIcon(QStyle::SP_DesktopIcon));
  if (View) {
    fOwnedView = std::move(View);
    fView = fOwnedView.get();
  } else {
    fViewWidget = new ui::TPelmoraView(this);
    fViewWidget->setObjectName("PelmoraView1");
    fView = fViewWidget;
  }
  fView->SetOnViewChange([this](ui::TViewChange) { ui::Guarded([this] { PelmoraView1ViewChange(); }); });
  Previews = [this](bl::TPelmoraIO& IO) { return ShowPreviews(IO); };

  BuildLayout();
  BuildMenu();

  FileOpenDialog1.SetDefaultExtension(".png");
  FileOpenDialog1.SetOptions(ui::fdoAllowMultiSelect);
  // Replacing an existing file asks first.
  FileSaveDialog1.SetOptions(ui::fdoOverWritePrompt);
  FileOpenDialog1.OnExecute = [this](ui::TCustomFileDialog& d) { FileOpenDialog1Execute(d); };
  FileOpenDialog1.OnSelectionChange = [this](ui::TCustomFileDialog& d) { FileOpenDialog1SelectionChange(d); };
  FileSaveDialog1.OnExecute = [this](ui::TCustomFileDialog& d) { FileSaveDialog1Execute(d); };
  FileSaveDialog1.OnSelectionChange = [this](ui::TCustomFileDialog& d) { FileSaveDialog1SelectionChange(d); };
  FileSaveDialog1.OnTypeChange = [this](ui::TCustomFileDialog& d) { FileSaveDialog1TypeChange(d); };

  FormCreate();
  FileOpenDialog1.SetFileTypeIndex(1);
  // The client area: 519 x 330 below the menu.
  resize(519, 330 + menuBar()->sizeHint().height());
}

TForm1::~TForm1() = default;

void TForm1::BuildLayout() {
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  fTopBar = Strip(central, 36, false);
  fTopBar->setObjectName("Panel1");
  Open2 = new QPushButton("Open", fTopBar);
  Open2->setObjectName("Open2");
  Open2->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  Open2->setGeometry(4, 5, 75, 25);
  SaveAs2 = new QPushButton("SaveAs", fTopBar);
  SaveAs2->setObjectName("SaveAs2");
  SaveAs2->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  SaveAs2->setGeometry(85, 5, 75, 25);
  AlphaChannel1 = new QCheckBox("AlphaChannel", fTopBar);
  AlphaChannel1->setObjectName("AlphaChannel1");
  AlphaChannel1->setGeometry(416, 9, 89 + 16, 17);
  column->addWidget(fTopBar);
  column->addWidget(Strip(central, 4, true));

  if (fViewWidget != nullptr) {
    fViewWidget->setParent(central);
    column->addWidget(fViewWidget, 1);
  } else {
    column->addWidget(new QWidget(central), 1);
  }

  column->addWidget(Strip(central, 4, true));
  auto* bottom = Strip(central, 36, false);
  bottom->setObjectName("Panel2");
  Label1 = new QLabel("Zoom", bottom);
  Label1->setObjectName("Label1");
  Label1->move(5, 10);
  TrackBar1 = new QSlider(Qt::Horizontal, bottom);
  TrackBar1->setObjectName("TrackBar1");
  TrackBar1->setGeometry(45, 3, 192, 27);
  TrackBar1->setRange(0, 500);
  TrackBar1->setPageStep(25);
  TrackBar1->setTickInterval(100);
  TrackBar1->setTickPosition(QSlider::TicksBelow);
  TrackBar1->setValue(100);
  LabelZoom1 = new QLabel("100%", bottom);
  LabelZoom1->setObjectName("LabelZoom1");
  LabelZoom1->setGeometry(243, 10, 48, 15);
  AutoFit1 = new QCheckBox("AutoFit", bottom);
  AutoFit1->setObjectName("AutoFit1");
  AutoFit1->setGeometry(292, 10, 63 + 16, 17);
  Close2 = new QPushButton("Close", bottom);
  Close2->setObjectName("Close2");
  Close2->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  Close2->setGeometry(435, 5, 75, 25);
  column->addWidget(bottom);
  setCentralWidget(central);

  auto* status = new QStatusBar(this);
  status->setObjectName("StatusBar1");
  status->setSizeGripEnabled(false);
  status->setFixedHeight(19);
  // The panels share the bar's width (see LayoutStatusPanels); they never
  // widen the window.
  auto* panels = new QWidget(status);
  panels->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  panels->setMinimumSize(0, 17);
  const int widths[5] = {300, 225, 150, 100, 50};
  int left = 0;
  for (int i = 0; i < 5; ++i) {
    StatusPanels[i] = new QLabel(panels);
    StatusPanels[i]->setObjectName(QString("StatusPanel%1").arg(i));
    StatusPanels[i]->setFrameShape(QFrame::Panel);
    StatusPanels[i]->setFrameShadow(QFrame::Sunken);
    StatusPanels[i]->setGeometry(left, 0, widths[i], 17);
    left += widths[i];
  }
  status->addWidget(panels, 1);
  setStatusBar(status);

  connect(Open2, &QPushButton::clicked, this, [this] { ui::Guarded([this] { Open2Click(); }); });
  connect(SaveAs2, &QPushButton::clicked, this, [this] { ui::Guarded([this] { SaveAs2Click(); }); });
  connect(Close2, &QPushButton::clicked, this, [this] { ui::Guarded([this] { Exit1Click(); }); });
  connect(AlphaChannel1, &QCheckBox::clicked, this, [this] { ui::Guarded([this] { AlphaChannel1Click(); }); });
  connect(AutoFit1, &QCheckBox::clicked, this, [this] { ui::Guarded([this] { AutoFit1Click(); }); });
  connect(TrackBar1, &QSlider::valueChanged, this, [this] { ui::Guarded([this] { TrackBar1Change(); }); });
}

void TForm1::BuildMenu() {
  QMenu* file = menuBar()->addMenu("&File");
  file->setObjectName("File1");
  QAction* open = file->addAction("&Open...");
  open->setObjectName("Open1");
  QAction* saveAs = file->addAction("Save &As...");
  saveAs->setObjectName("SaveAs1");
  file->addSeparator()->setObjectName("N1");
  QAction* exitAction = file->addAction("E&xit");
  exitAction->setObjectName("Exit1");
  connect(open, &QAction::triggered, this, [this] { ui::Guarded([this] { Open2Click(); }); });
  connect(saveAs, &QAction::triggered, this, [this] { ui::Guarded([this] { SaveAs2Click(); }); });
  connect(exitAction, &QAction::triggered, this, [this] { ui::Guarded([this] { Exit1Click(); }); });
}

void TForm1::resizeEvent(QResizeEvent* Event) {
  QMainWindow::resizeEvent(Event);
  // AlphaChannel keeps its distance to the right edge.
  if (AlphaChannel1 != nullptr && fTopBar != nullptr)
    AlphaChannel1->move(std::max(170, fTopBar->width() - (519 - 416)), 9);
  LayoutStatusPanels();
}

void TForm1::LayoutStatusPanels() {
  if (StatusPanels[0] == nullptr || statusBar() == nullptr) return;
  // Their own widths where the bar has room; on a narrower bar the size and
  // the bit depth keep the room their texts need, and the folder and the
  // name share the rest, the folder the larger part.
  int widths[5] = {300, 225, 150, 100, 50};
  // The bar spans the window (also before the window is first shown and laid out).
  const int total = width();
  if (widths[0] + widths[1] + widths[2] + widths[3] + widths[4] > total) {
    auto need = [this](QLabel* Panel) {
      const std::string text = Panel->text().toStdString();
      return text.empty() ? 0 : ui::TextWidth(text, font()) + 2 * Panel->frameWidth() + 8;
    };
    widths[2] = need(StatusPanels[2]);
    widths[3] = need(StatusPanels[3]);
    widths[4] = 0;
    const int rest = std::max(0, total - widths[2] - widths[3]);
    widths[0] = rest * 300 / 525;
    widths[1] = rest - widths[0];
  }
  int left = 0;
  for (int i = 0; i < 5; ++i) {
    StatusPanels[i]->setGeometry(left, 0, widths[i], 17);
    StatusPanels[i]->setVisible(widths[i] > 0);
    left += widths[i];
  }
  const QFont& canvasFont = font();
  StatusPanels[0]->setText(QString::fromStdString(ShortenFolderToWidth(
      fStatusFolder, [&canvasFont](const std::string& t) { return ui::TextWidth(t, canvasFont); },
      std::max(0, widths[0] - 25))));
  StatusPanels[1]->setText(
      QString::fromStdString(ShortenTextToWidth(fStatusName, canvasFont, std::max(0, widths[1] - 25))));
}

QPoint ScreenCentredPosition(const QRect& Available, const QSize& Frame) {
  return {Available.x() + std::max(0, (Available.width() - Frame.width()) / 2),
          Available.y() + std::max(0, (Available.height() - Frame.height()) / 2)};
}

void TForm1::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  if (fPlaced) return;
  fPlaced = true;
  // Placed by hand rather than left to a window manager, which may be
  // absent (the window would then open in the top-left corner). The native
  // window exists by now, so the frame is known where the platform draws
  // one; the window is not mapped yet, so it does not jump.
  const QScreen* where = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (where == nullptr) return;
  move(ScreenCentredPosition(where->availableGeometry(), frameGeometry().size()));
}

void TForm1::FormCreate() {
  // The row the dialog opens with comes first and shows every file the
  // program opens; All Files follows for the rest.
  FileOpenDialog1.FileTypes().push_back({kCommonCaption, CommonMasks()});
  FileOpenDialog1.FileTypes().push_back({kAllFilesCaption, "*.*"});
  for (const bl::TBLDialogFileType& type : bl::OpenDialogFileTypes())
    FileOpenDialog1.FileTypes().push_back({type.Caption, type.Mask});
  for (const bl::TBLDialogFileType& type : bl::SaveDialogFileTypes())
    FileSaveDialog1.FileTypes().push_back({type.Caption, type.Mask});
}

void TForm1::Open2Click() {
  if (!FileOpenDialog1.Execute(this)) return;
  const std::vector<std::string>& files = FileOpenDialog1.Files();
  if (files.size() >= 2) {
    std::string text;
    for (const std::string& f : files) text += f + "\n\r";
    ui::ShowMessage(text);
    return;
  }
  const std::string name = FileOpenDialog1.FileName();
  const std::string ext = LowerAscii(vcl::ExtractFileExt(name));
  bl::TPelmoraIO& io = fView->IO();
  // The picture on show and its parameters wait aside: a load that reads
  // nothing puts them back, so the window keeps showing, naming and saving
  // one and the same picture.
  TShownImage shown(io);
  if (ext == ".ico") {
    io.Params().SetImageIndex(0);
    io.Params().SetICO_Background(bl::TRGB{});
  } else if (ext == ".gif") {
    io.Params().SetImageIndex(0);
  } else if (ext == ".png") {
    io.Params().SetPNG_Background(bl::TRGB{});
  }
  // Photos show upright, as their camera's orientation tag asks; the tag
  // is then reset, so a save keeps them upright without turning them twice.
  io.Params().SetEnableAdjustOrientation(true);
  // The picture keeps the depth of its file (16-bit grey stays 16-bit), so
  // that a save into a type that holds it loses nothing.
  io.Params().SetNativePixelFormat(true);
  bool loaded = false;
  try {
    const TBusyCursor busy;
    loaded = io.LoadFromFile(name, true);
  } catch (const std::bad_alloc&) {
    shown.Restore();
    throw vcl::Exception("Cannot load file \"" + name + "\": the picture is too large for this machine's memory.");
  } catch (...) {
    shown.Restore();
    throw;
  }
  // A bitmap left by a failed load is no picture unless the reader put
  // something of the file into it.
  bl::TBLBitmap* image = io.BLBitmap();
  const bool partly = !loaded && image != nullptr && HoldsDecodedPixels(*image);
  if (!loaded && !partly) {
    const std::string reason = LoadFailureReason(name, io);
    shown.Restore();
    throw vcl::Exception("Cannot load file \"" + name + "\": " + Sentence(reason));
  }
  // A photo turned upright has its sides swapped against the file's: the
  // parameters describe the picture as it shows.
  bl::TIOParams& params = io.Params();
  if (image != nullptr && !image->IsEmpty() && params.Width() != params.Height() && params.Width() == image->Height() &&
      params.Height() == image->Width()) {
    params.SetWidth(image->Width());
    params.SetHeight(image->Height());
  }
  fLastFileName = name;
  setWindowTitle(QString::fromStdString("Using Tolvane- " + name));
  FillStatusPanels();
  // A reader that met the end of the data early keeps the rows it read.
  if (partly)
    ui::ShowMessage("The file \"" + name + "\" is damaged: only part of the picture could be read." +
                    RecordedReason(io));
}

ui::TPreviewsResult TForm1::ShowPreviews(bl::TPelmoraIO& IO) {
  ui::TPreviewsSettings settings;
  settings.PreviewsParams = {ui::ioppDefaultLockPreview};
  settings.SimplifiedParamsDialogs = false;
  // Above the file dialog when the Advanced button asks.
  QWidget* parent = QApplication::activeModalWidget();
  return ui::RunPreviews(IO, settings, {ui::ppAUTO}, parent != nullptr ? parent : this);
}

void TForm1::FileOpenDialog1Execute(ui::TCustomFileDialog& Sender) { CustomizeFileDialog(Sender, Services()); }

void TForm1::FileOpenDialog1SelectionChange(ui::TCustomFileDialog& Sender) { DialogSelectionChange(Sender); }

void TForm1::FileSaveDialog1Execute(ui::TCustomFileDialog& Sender) { CustomizeFileDialog(Sender, Services()); }

void TForm1::FileSaveDialog1SelectionChange(ui::TCustomFileDialog& Sender) { DialogSelectionChange(Sender); }

void TForm1::FileSaveDialog1TypeChange(ui::TCustomFileDialog& Sender) { SaveDialogTypeChange(Sender); }

TShellServices TForm1::Services() {
  return {[this] { return fLastFileName; }, [this](bl::TPelmoraIO& IO) { return Previews(IO); }};
}

void TForm1::SaveAs2Click() {
  bl::TPelmoraIO& io = fView->IO();
  // With no picture on show there is nothing to write: say so rather than
  // ask for a name and then do nothing.
  const bl::TBLBitmap* image = io.BLBitmap();
  if (image == nullptr || image->IsEmpty()) {
    ui::ShowMessage("There is no image to save. Open an image first.");
    return;
  }
  FileSaveDialog1.SetFileTypeIndex(7);
  FileSaveDialog1.SetFileName(vcl::ExtractFileName(fLastFileName));
  if (!FileSaveDialog1.Execute(this)) return;
  const std::string name = FileSaveDialog1.FileName();
  // The options page and the writer are the chosen name's: the type is set
  // first, so the page shown is the target's and what the user sets there
  // reaches the writer that uses it. Until the file is written the
  // parameters keep describing the current one.
  const bl::TIOFileType current = io.Params().FileType();
  const bl::TIOFileType target = SaveFileType(name);
  // The page shows a 24-bit picture and a writer converts what its type
  // cannot hold; neither may change the picture on show, which keeps its
  // depth (a 16-bit picture saves as 16 bits where the type holds them).
  TShownPicture shown(io);
  if (target != 0) io.Params().SetFileType(target);
  const ui::TPreviewsResult answer = Previews(io);
  // A type without a parameter page still saves, with the parameters it
  // has: the user confirmed the Save dialog. Only a cancel (or no image)
  // stops here.
  if (answer == ui::prCancelled || answer == ui::prNoImage) {
    shown.PutBack();
    io.Params().SetFileType(current);
    return;
  }
  shown.PutBack();
  try {
    const TBusyCursor busy;
    io.SaveToFile(name, 0);
  } catch (...) {
    shown.PutBack();
    io.Params().SetFileType(current);
    throw;
  }
  shown.PutBack();
  // A type without a writer, or a writer that gave up, reports only through
  // Aborting. Nothing was written then (an old file stays as it was), so
  // the user is told what failed, and the name and caption keep the
  // current file.
  if (io.Aborting()) {
    const std::string why = PlainFailureText(io.LastFailure(), true);
    io.Params().SetFileType(current);
    throw vcl::Exception("Cannot save file \"" + name + "\"" +
                         (why.empty() ? ". The image could not be written as this file type." : ": " + Sentence(why)));
  }
  if (vcl::FileExists(name)) fLastFileName = name;
  setWindowTitle(QString::fromStdString("Using Tolvane- " + name));
  FillStatusPanels();
}

void TForm1::Exit1Click() { close(); }

void TForm1::FillStatusPanels() {
  bl::TIOParams& p = fView->IO().Params();
  fStatusFolder = FolderOfFileName(p.Filename());
  fStatusName = vcl::ExtractFileName(p.Filename());
  StatusPanels[2]->setText(QString::fromStdString(StatusDimensionsText(p.Width(), p.Height())));
  StatusPanels[3]->setText(
      QString::fromStdString(StatusBitDepthText(p.SamplesPerPixel(), p.BitsPerSample(), IsCMYKFile(p))));
  LayoutStatusPanels();
}

void TForm1::TrackBar1Change() {
  const int position = TrackBar1->value();
  fView->SetZoom(position);
  LabelZoom1->setText(QString::fromStdString(FormatThousands(position) + "%"));
}

void TForm1::PelmoraView1ViewChange() {
  const int64_t rounded = vcl::Round(fView->Zoom());
  // The zoom is a whole percentage within the track bar's range, however
  // the view came to its own (a fit of a small icon asks for thousands).
  const int held = static_cast<int>(std::clamp<int64_t>(rounded, TrackBar1->minimum(), TrackBar1->maximum()));
  // The label first: setting the position may come back through
  // TrackBar1Change with the held value, which must be the one shown.
  LabelZoom1->setText(QString::fromStdString(FormatThousands(rounded) + "%"));
  const int before = TrackBar1->value();
  TrackBar1->setValue(held);
  // A position that did not move reports nothing: the view is told here,
  // or it would keep a zoom that neither the label nor the bar shows.
  if (TrackBar1->value() == before && fView->Zoom() != held) fView->SetZoom(held);
}

void TForm1::AutoFit1Click() {
  fView->SetAutoShrink(AutoFit1->isChecked());
  fView->Update();
  if (AutoFit1->isChecked()) {
    fView->Fit(true, 0);
    Label1->setEnabled(false);
    TrackBar1->setEnabled(false);
    LabelZoom1->setText(QString::fromStdString(FormatThousands(vcl::Round(fView->Zoom())) + "%"));
    LabelZoom1->setEnabled(false);
  } else {
    fView->SetZoom(100);
    TrackBar1->setValue(100);
    fView->SetViewX(0);
    fView->SetViewY(0);
    Label1->setEnabled(true);
    TrackBar1->setEnabled(true);
    LabelZoom1->setEnabled(true);
    LabelZoom1->setText("100%");
  }
}

void TForm1::AlphaChannel1Click() {
  fView->SetEnableAlphaChannel(AlphaChannel1->isChecked());
  const bl::TIOParams& p = fView->IO().Params();
  if (static_cast<int64_t>(p.BitsPerSample()) * p.SamplesPerPixel() == 32) {
    fView->SetBackground(vcl::clBtnFace);
    fView->SetBackgroundStyle(ui::blbsChessboard);
  } else {
    fView->SetBackground(vcl::clWindow);
    fView->SetBackgroundStyle(ui::blbsSolid);
  }
  fView->Update();
}

}  // namespace tolvane
