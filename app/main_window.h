// The main window: the image view between a top bar (Open, SaveAs,
// AlphaChannel) and a bottom bar (Zoom track bar, AutoFit, Close), the
// File menu, the status bar, and the two customised file dialogs. Its
// handlers are the program's Open and Save As roads and the display
// controls.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSize>

#include "app/dialog_events.h"
#include "ui/file_dialog.h"
#include "ui/params_dialog.h"
#include "ui/pelmora_view.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;
class QWidget;

namespace tolvane {

class TForm1 : public QMainWindow {
  Q_OBJECT
public:
  // View: a view to use instead of the image view widget (tests).
  explicit TForm1(std::unique_ptr<ui::IPelmoraView> View = nullptr, QWidget* Parent = nullptr);
  ~TForm1() override;

  // ---- Handlers
  void FormCreate();
  void Open2Click();
  void SaveAs2Click();
  void Exit1Click();
  void AlphaChannel1Click();
  void AutoFit1Click();
  void TrackBar1Change();
  void PelmoraView1ViewChange();
  // The file dialogs' events; both dialogs share the work behind them.
  void FileOpenDialog1Execute(ui::TCustomFileDialog& Sender);
  void FileOpenDialog1SelectionChange(ui::TCustomFileDialog& Sender);
  void FileSaveDialog1Execute(ui::TCustomFileDialog& Sender);
  void FileSaveDialog1SelectionChange(ui::TCustomFileDialog& Sender);
  void FileSaveDialog1TypeChange(ui::TCustomFileDialog& Sender);
  // The status panels from the view's parameters.
  void FillStatusPanels();

  // ---- Components
  ui::IPelmoraView& PelmoraView1() { return *fView; }
  ui::TPelmoraView* ViewWidget() { return fViewWidget; }
  ui::TFileOpenDialog FileOpenDialog1;
  ui::TFileSaveDialog FileSaveDialog1;
  QPushButton* Open2 = nullptr;
  QPushButton* SaveAs2 = nullptr;
  QPushButton* Close2 = nullptr;
  QCheckBox* AlphaChannel1 = nullptr;
  QCheckBox* AutoFit1 = nullptr;
  QSlider* TrackBar1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* LabelZoom1 = nullptr;
  std::array<QLabel*, 5> StatusPanels{};

  const std::string& LastFileName() const { return fLastFileName; }
  void SetLastFileName(const std::string& Value) { fLastFileName = Value; }

  // The parameter dialog as Save As and the Advanced button show it; tests
  // put the user's answer here.
  std::function<ui::TPreviewsResult(bl::TPelmoraIO& IO)> Previews;

protected:
  void resizeEvent(QResizeEvent* Event) override;
  // The first show centres the window on its screen.
  void showEvent(QShowEvent* Event) override;

private:
  void BuildLayout();
  void BuildMenu();
  // The status panels' widths for the bar's width, and the folder and name
  // shortened to theirs.
  void LayoutStatusPanels();
  ui::TPreviewsResult ShowPreviews(bl::TPelmoraIO& IO);
  // What the Save dialog's event sink asks of the window.
  TShellServices Services();

  std::unique_ptr<ui::IPelmoraView> fOwnedView;
  ui::IPelmoraView* fView = nullptr;
  ui::TPelmoraView* fViewWidget = nullptr;
  QWidget* fTopBar = nullptr;
  std::string fLastFileName;
  bool fPlaced = false;
  // The folder and name the first two panels show, before shortening.
  std::string fStatusFolder, fStatusName;
};

// Where a window frame of size Frame goes to sit at the centre of a
// screen's Available area; a frame larger than the area keeps its top-left
// corner on it, so the title bar stays reachable.
QPoint ScreenCentredPosition(const QRect& Available, const QSize& Frame);

}  // namespace tolvane
