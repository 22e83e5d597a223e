// Helpers of the program's tests: one QApplication on the offscreen
// platform with the library started, a dialog and a view that stand in for
// the real ones and record what the shell does with them, and a scratch
// folder.
#pragma once

#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/initializer.h"
#include "io/pelmora_io.h"
#include "platform/rtl/exceptions.h"
#include "ui/file_dialog.h"
#include "ui/pelmora_view.h"

namespace apptest {

// The application object the widgets need, made once for the program.
inline QApplication& App() {
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto* a = new QApplication(argc, argv);
    QApplication::setApplicationName("Tolvane");
    bl::RunStaticInitialization();
    return a;
  }();
  return *app;
}

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-app-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    fPath = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  std::string File(const std::string& Name) const { return fPath + "/" + Name; }
  // A file of Size bytes (filled with Fill).
  std::string Write(const std::string& Name, size_t Size, char Fill = 'x') const {
    std::ofstream out(File(Name), std::ios::binary);
    out << std::string(Size, Fill);
    return File(Name);
  }
  std::string WriteBytes(const std::string& Name, const std::vector<uint8_t>& Bytes) const {
    std::ofstream out(File(Name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
    return File(Name);
  }
  const std::string& Path() const { return fPath; }

private:
  std::string fPath;
};

class FakeFolder : public ui::IShellItem {
public:
  explicit FakeFolder(std::string Path) : fPath(std::move(Path)) {}
  ui::HRESULT GetDisplayName(uint32_t Sigdn, std::string& Name) override {
    if (Sigdn != ui::SIGDN_FILESYSPATH) return ui::E_FAIL;
    Name = fPath;
    return ui::S_OK;
  }

private:
  std::string fPath;
};

// A running dialog that records every call the shell makes.
class FakeDialog : public ui::IFileDialog, public ui::IFileDialogCustomize {
public:
  struct Group {
    uint32_t Id;
    std::string Label;
    std::vector<uint32_t> Texts;
  };

  bool OfferCustomize = true;
  std::string Title;
  std::string NameBox;
  std::string Folder;  // "" : GetFolder fails
  std::vector<Group> Groups;
  std::map<uint32_t, std::string> Texts;  // text controls by id
  std::vector<std::pair<uint32_t, std::string>> Buttons;
  std::vector<uint32_t> Prominent;
  std::vector<std::shared_ptr<ui::IFileDialogEvents>> Sinks;
  int Calls = 0;
  bool InGroup = false;

  ui::HRESULT GetFileName(std::string& Name) override {
    Name = NameBox;
    return ui::S_OK;
  }
  ui::HRESULT SetFileName(const std::string& Name) override {
    ++Calls;
    NameBox = Name;
    return ui::S_OK;
  }
  ui::HRESULT SetTitle(const std::string& T) override {
    ++Calls;
    Title = T;
    return ui::S_OK;
  }
  ui::HRESULT GetFolder(std::shared_ptr<ui::IShellItem>& Item) override {
    if (Folder.empty()) return ui::E_FAIL;
    Item = std::make_shared<FakeFolder>(Folder);
    return ui::S_OK;
  }
  ui::HRESULT Advise(std::shared_ptr<ui::IFileDialogEvents> Sink, uint32_t& Cookie) override {
    Sinks.push_back(std::move(Sink));
    Cookie = static_cast<uint32_t>(Sinks.size());
    return ui::S_OK;
  }
  ui::IFileDialogCustomize* QueryCustomize() override { return OfferCustomize ? this : nullptr; }

  ui::HRESULT StartVisualGroup(uint32_t Id, const std::string& Label) override {
    Groups.push_back({Id, Label, {}});
    InGroup = true;
    return ui::S_OK;
  }
  ui::HRESULT AddText(uint32_t Id, const std::string& Text) override {
    if (InGroup) Groups.back().Texts.push_back(Id);
    Texts[Id] = Text;
    return ui::S_OK;
  }
  ui::HRESULT EndVisualGroup() override {
    InGroup = false;
    return ui::S_OK;
  }
  ui::HRESULT SetControlLabel(uint32_t Id, const std::string& Label) override {
    ++Calls;
    Texts[Id] = Label;
    return ui::S_OK;
  }
  ui::HRESULT AddPushButton(uint32_t Id, const std::string& Label) override {
    Buttons.push_back({Id, Label});
    return ui::S_OK;
  }
  ui::HRESULT MakeProminent(uint32_t Id) override {
    Prominent.push_back(Id);
    return ui::S_OK;
  }
  std::vector<std::string> TextsInOrder(size_t Count) {
    std::vector<std::string> r;
    for (uint32_t i = 1; i <= Count; ++i) r.push_back(Texts[i]);
    return r;
  }
};

// An I/O component that records the parameters it is asked to load with.
class RecordingIO : public bl::TPelmoraIO {
public:
  RecordingIO() : bl::TPelmoraIO(nullptr) {}
  using bl::TPelmoraIO::LoadFromFile;
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown) override {
    Loads.push_back(FileName);
    IndexAtLoad = Params().ImageIndex();
    IcoBackgroundAtLoad = Params().ICO_Background();
    PngBackgroundAtLoad = Params().PNG_Background();
    CheckUnknown = bCheckUnknown;
    if (Throw) throw vcl::Exception("Cannot open file \"" + FileName + "\"");
    if (Succeed) return true;
    if (Fail) return false;
    return bl::TPelmoraIO::LoadFromFile(FileName, bCheckUnknown);
  }
  void SaveToFile(const std::string& FileName, bl::TIOFileType Format) override {
    Saves.push_back(FileName);
    // A type without a writer reports only through Aborting.
    if (AbortSaves) {
      SetAborting(true);
      return;
    }
    if (!PassSaves) return;
    bl::TPelmoraIO::SaveToFile(FileName, Format);
  }
  std::vector<std::string> Loads, Saves;
  int32_t IndexAtLoad = -99;
  bl::TRGB IcoBackgroundAtLoad{1, 1, 1}, PngBackgroundAtLoad{1, 1, 1};
  bool CheckUnknown = false;
  bool Succeed = false;  // answer True without reading
  bool Fail = true;   // answer False without reading
  bool Throw = false;  // raise as a file that cannot be opened does
  bool PassSaves = false;
  bool AbortSaves = false;  // write nothing, set Aborting
};

// A view that fits images into a 500 x 250 window and reports changes
// the way the image view does.
class FakeView : public ui::IPelmoraView {
public:
  bl::TPelmoraIO& IO() override { return Io; }
  bool EnableAlphaChannel() const override { return Alpha; }
  void SetEnableAlphaChannel(bool Value) override { Alpha = Value; }
  bl::TColor Background() const override { return Bg; }
  void SetBackground(bl::TColor Value) override { Bg = Value; }
  ui::TBLBackgroundStyle BackgroundStyle() const override { return Style; }
  void SetBackgroundStyle(ui::TBLBackgroundStyle Value) override { Style = Value; }
  bool AutoShrink() const override { return Shrink; }
  void SetAutoShrink(bool Value) override { Shrink = Value; }
  void Fit(bool StretchSmall, double) override {
    double z = std::min(500.0 / ImageW, 250.0 / ImageH) * 100;
    if (!StretchSmall && z > 100) z = 100;
    SetZoom(z);
  }
  double Zoom() const override { return ZoomValue; }
  void SetZoom(double Value) override {
    ZoomLog.push_back(Value);
    if (Value == ZoomValue) return;
    ZoomValue = Value;
    if (OnChange) OnChange(ui::vcZoom);
  }
  void SetViewX(int32_t Value) override { X = Value; }
  void SetViewY(int32_t Value) override { Y = Value; }
  void Update() override { ++Updates; }
  void SetOnViewChange(ui::TViewChangeEvent Event) override { OnChange = std::move(Event); }

  RecordingIO Io;
  bool Alpha = false;
  bl::TColor Bg = 0;
  ui::TBLBackgroundStyle Style = ui::blbsSolid;
  bool Shrink = false;
  double ZoomValue = 100;
  std::vector<double> ZoomLog;
  int32_t X = -1, Y = -1;
  int Updates = 0;
  int32_t ImageW = 10, ImageH = 10;
  ui::TViewChangeEvent OnChange;
};

// A user at a dialog: before it shows the component's execute event runs
// on Dialog; then each selection in Selections (its file list; the first is
// the current name), then the answer.
struct ScriptedRun {
  FakeDialog Dialog;
  std::vector<std::vector<std::string>> Selections;
  bool Accept = true;
  std::vector<std::string> Chosen;
  int TypeIndexToChoose = 0;
  int Runs = 0;

  ui::TFileDialogRunner Runner() {
    return [this](ui::TCustomFileDialog& d, QWidget*) {
      ++Runs;
      d.BeginRun(&Dialog);
      d.DoExecute();
      for (const auto& files : Selections) {
        d.SetFileName(files.empty() ? "" : files.front());
        d.SetFiles(files);
        for (auto& sink : Dialog.Sinks) sink->OnSelectionChange(&Dialog);
        d.DoSelectionChange();
      }
      if (TypeIndexToChoose > 0) {
        d.SetFileTypeIndex(TypeIndexToChoose);
        d.DoTypeChange();
      }
      d.EndRun();
      if (!Accept) return false;
      d.SetFiles(Chosen);
      d.SetFileName(Chosen.empty() ? "" : Chosen.front());
      return true;
    };
  }
};

}  // namespace apptest
