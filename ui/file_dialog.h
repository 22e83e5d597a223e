// The common item file dialogs the shell runs: the dialog components (type
// list, 1-based type index, chosen names, execute / selection / type events)
// and the interfaces through which the shell customises and drives the
// running dialog (IFileDialog, IFileDialogCustomize and the two event-sink
// interfaces). Linux has no such system dialog: the running dialog is a
// non-native QFileDialog with the custom groups as labelled boxes in a side
// panel. The shell only sees the interfaces, so it runs as well against a
// dialog that a test supplies (TCustomFileDialog::SetRunner).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class QFileDialog;

namespace ui {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }

// The display-name kind that asks an item for its file-system path.
inline constexpr uint32_t SIGDN_FILESYSPATH = 0x80058000u;

// A place in the file system (the dialog's current folder).
class IShellItem {
public:
  virtual ~IShellItem() = default;
  virtual HRESULT GetDisplayName(uint32_t SigdnName, std::string& Name) = 0;
};

class IFileDialog;

// What a dialog reports to an advised sink. Every operation answers an
// HRESULT; E_NOTIMPL lets the dialog do what it does by default.
class IFileDialogEvents {
public:
  virtual ~IFileDialogEvents() = default;
  virtual HRESULT OnFileOk(IFileDialog* pfd) = 0;
  virtual HRESULT OnFolderChanging(IFileDialog* pfd, IShellItem* psiFolder) = 0;
  virtual HRESULT OnFolderChange(IFileDialog* pfd) = 0;
  virtual HRESULT OnSelectionChange(IFileDialog* pfd) = 0;
  virtual HRESULT OnShareViolation(IFileDialog* pfd, IShellItem* psi, uint32_t& pResponse) = 0;
  virtual HRESULT OnTypeChange(IFileDialog* pfd) = 0;
  virtual HRESULT OnOverwrite(IFileDialog* pfd, IShellItem* psi, uint32_t& pResponse) = 0;
};

// What a dialog reports about its custom controls; a sink offers it beside
// IFileDialogEvents and the dialog asks for it (dynamic_cast stands in for
// the interface query).
class IFileDialogControlEvents {
public:
  virtual ~IFileDialogControlEvents() = default;
  virtual HRESULT OnItemSelected(IFileDialog* pfdc, uint32_t dwIDCtl, uint32_t dwIDItem) = 0;
  virtual HRESULT OnButtonClicked(IFileDialog* pfdc, uint32_t dwIDCtl) = 0;
  virtual HRESULT OnCheckButtonToggled(IFileDialog* pfdc, uint32_t dwIDCtl, bool bChecked) = 0;
  virtual HRESULT OnControlActivating(IFileDialog* pfdc, uint32_t dwIDCtl) = 0;
};

// Extra controls of a running dialog.
class IFileDialogCustomize {
public:
  virtual ~IFileDialogCustomize() = default;
  virtual HRESULT StartVisualGroup(uint32_t dwIDCtl, const std::string& Label) = 0;
  virtual HRESULT AddText(uint32_t dwIDCtl, const std::string& Text) = 0;
  virtual HRESULT EndVisualGroup() = 0;
  // For a text control this sets its text.
  virtual HRESULT SetControlLabel(uint32_t dwIDCtl, const std::string& Label) = 0;
  virtual HRESULT AddPushButton(uint32_t dwIDCtl, const std::string& Label) = 0;
  virtual HRESULT MakeProminent(uint32_t dwIDCtl) = 0;
};

// The running dialog.
class IFileDialog {
public:
  virtual ~IFileDialog() = default;
  // The text of the file-name box.
  virtual HRESULT GetFileName(std::string& Name) = 0;
  virtual HRESULT SetFileName(const std::string& Name) = 0;
  virtual HRESULT SetTitle(const std::string& Title) = 0;
  virtual HRESULT GetFolder(std::shared_ptr<IShellItem>& Folder) = 0;
  // The dialog keeps a reference to the sink until it is released itself.
  virtual HRESULT Advise(std::shared_ptr<IFileDialogEvents> Sink, uint32_t& Cookie) = 0;
  // The interface query for IFileDialogCustomize: nullptr when not offered.
  virtual IFileDialogCustomize* QueryCustomize() = 0;
};

// One row of a dialog's type list: display name and masks ("*.a;*.b").
struct TFileTypeItem {
  std::string DisplayName;
  std::string FileMask;
};

enum TFileDialogOption : uint32_t {
  fdoAllowMultiSelect = 1u << 0,
  fdoOverWritePrompt = 1u << 1,
};

class TCustomFileDialog;
using TFileDialogEvent = std::function<void(TCustomFileDialog& Sender)>;
// Runs the dialog: true when the user confirmed. See SetRunner.
using TFileDialogRunner = std::function<bool(TCustomFileDialog& Dialog, QWidget* Parent)>;

// A dialog component: its settings survive from run to run, while every
// run works on a new dialog object.
class TCustomFileDialog {
public:
  explicit TCustomFileDialog(bool SaveDialog) : fSave(SaveDialog) {}
  virtual ~TCustomFileDialog() = default;
  TCustomFileDialog(const TCustomFileDialog&) = delete;
  TCustomFileDialog& operator=(const TCustomFileDialog&) = delete;

  bool IsSaveDialog() const { return fSave; }
  std::vector<TFileTypeItem>& FileTypes() { return fFileTypes; }
  const std::vector<TFileTypeItem>& FileTypes() const { return fFileTypes; }
  // 1-based row of FileTypes.
  int32_t FileTypeIndex() const { return fFileTypeIndex; }
  void SetFileTypeIndex(int32_t Value) { fFileTypeIndex = Value; }
  // The full path of the chosen (or, during a run, the current) file.
  const std::string& FileName() const { return fFileName; }
  void SetFileName(const std::string& Value) { fFileName = Value; }
  // Every chosen file, in the dialog's order.
  const std::vector<std::string>& Files() const { return fFiles; }
  void SetFiles(std::vector<std::string> Value) { fFiles = std::move(Value); }
  // What a Save dialog adds to a typed name without an extension when the
  // chosen type row is not one plain "*.ext" mask (whose extension it adds
  // otherwise). An Open dialog takes a typed name as it stands.
  const std::string& DefaultExtension() const { return fDefaultExtension; }
  void SetDefaultExtension(const std::string& Value) { fDefaultExtension = Value; }
  uint32_t Options() const { return fOptions; }
  void SetOptions(uint32_t Value) { fOptions = Value; }
  const std::string& Title() const { return fTitle; }
  void SetTitle(const std::string& Value) { fTitle = Value; }

  TFileDialogEvent OnExecute;
  TFileDialogEvent OnSelectionChange;
  TFileDialogEvent OnTypeChange;

  // The running dialog object; nullptr outside a run.
  IFileDialog* Dialog() const { return fDialog; }
  // Runs the dialog modally; true when the user confirmed a choice.
  bool Execute(QWidget* Parent = nullptr);

  // The runner replaces the Qt dialog (tests drive the shell this way); an
  // empty one restores it.
  void SetRunner(TFileDialogRunner Runner) { fRunner = std::move(Runner); }
  // The QFileDialog of the running Qt dialog; nullptr otherwise.
  QFileDialog* QtDialog() const { return fQtDialog; }

  // For runners: the run's dialog object, and the events at their moments.
  void BeginRun(IFileDialog* Dialog) { fDialog = Dialog; }
  void EndRun() { fDialog = nullptr; }
  void DoExecute();
  void DoSelectionChange();
  void DoTypeChange();

private:
  bool RunQtDialog(QWidget* Parent);

  bool fSave;
  std::vector<TFileTypeItem> fFileTypes;
  int32_t fFileTypeIndex = 1;
  std::string fFileName;
  std::vector<std::string> fFiles;
  std::string fDefaultExtension;
  uint32_t fOptions = 0;
  std::string fTitle;
  IFileDialog* fDialog = nullptr;
  QFileDialog* fQtDialog = nullptr;
  TFileDialogRunner fRunner;
};

class TFileOpenDialog : public TCustomFileDialog {
public:
  TFileOpenDialog() : TCustomFileDialog(false) {}
};

class TFileSaveDialog : public TCustomFileDialog {
public:
  TFileSaveDialog() : TCustomFileDialog(true) {}
};

// The Qt masks of one type row: ";" becomes a blank, "*.*" becomes "*" (a
// name needs no dot to match). Repeated masks stay as they are.
std::string QtFilterOfType(const TFileTypeItem& Item);

}  // namespace ui
