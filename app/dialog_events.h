// The customised Open and Save As dialogs: the property groups and the
// Advanced button, the live property texts of the selected file, the
// extension exchange on a type change, and the Save dialog's event sink.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/file_dialog.h"
#include "ui/params_dialog.h"

namespace bl {
class TPelmoraIO;
}

namespace tolvane {

inline constexpr std::array<uint32_t, 8> OpenGroupIDs{1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900};
inline constexpr std::array<uint32_t, 7> SaveGroupIDs{1200, 1300, 1400, 1500, 1600, 1700, 1800};
// The same number as the Open dialog's eighth group, in the other dialog.
inline constexpr uint32_t AdvancedButtonID = 1900;
inline constexpr std::array<const char*, 8> GroupLabels{"Frames",    "BitDepth",  "Dimensions",  "DPI",
                                                        "File Type", "File Size", "Memory Size", "Selected"};

// What the Save dialog's sink needs of the main window.
struct TShellServices {
  // The last file opened (or saved); "" at first.
  std::function<std::string()> LastFileName;
  // Shows the parameter dialog on a component's image.
  std::function<ui::TPreviewsResult(bl::TPelmoraIO& IO)> Previews;
};

// The execute handler of both dialogs: the groups with their empty texts;
// for the Save dialog also the Advanced button and a new event sink.
void CustomizeFileDialog(ui::TCustomFileDialog& Dialog, const TShellServices& Services);
// The selection handler of both dialogs: title and property texts of the
// selected file when it exists and a registered format reads it (by its
// extension or its content); texts that say so for any other selection.
void DialogSelectionChange(ui::TCustomFileDialog& Dialog);
// The Save dialog's type handler: the name box gets the new row's extension.
void SaveDialogTypeChange(ui::TCustomFileDialog& Dialog);

// The property texts of a file from its header alone: frames, bit depth,
// dimensions, resolution, file type, file size, memory estimate and (Open
// dialog) SelectedCount; the NoImageTexts when the header cannot be read.
// Never raises.
std::vector<std::string> PropertyTexts(const std::string& FileName, size_t SelectedCount, bool OpenDialog);
// The texts of a selection that gives no picture: all empty, except for an
// existing file NotReadableText as its type and its size, and the Open
// dialog's SelectedCount.
std::vector<std::string> NoImageTexts(const std::string& FileName, size_t SelectedCount, bool OpenDialog);
inline constexpr const char* NotReadableText = "Not a readable image";

// The file-system path of an item; "" when it has none.
std::string GetShellItemPath(ui::IShellItem* Item);

// The Save dialog's sink: it titles the dialog after an existing file typed
// into the name box, and answers the Advanced button with the parameter
// dialog on the last opened file.
class TMyFileDialogEvents : public ui::IFileDialogEvents, public ui::IFileDialogControlEvents {
public:
  explicit TMyFileDialogEvents(TShellServices Services) : fServices(std::move(Services)) {}

  ui::HRESULT OnFileOk(ui::IFileDialog* pfd) override;
  ui::HRESULT OnFolderChanging(ui::IFileDialog* pfd, ui::IShellItem* psiFolder) override;
  ui::HRESULT OnFolderChange(ui::IFileDialog* pfd) override;
  ui::HRESULT OnSelectionChange(ui::IFileDialog* pfd) override;
  ui::HRESULT OnShareViolation(ui::IFileDialog* pfd, ui::IShellItem* psi, uint32_t& pResponse) override;
  ui::HRESULT OnTypeChange(ui::IFileDialog* pfd) override;
  ui::HRESULT OnOverwrite(ui::IFileDialog* pfd, ui::IShellItem* psi, uint32_t& pResponse) override;

  ui::HRESULT OnItemSelected(ui::IFileDialog* pfdc, uint32_t dwIDCtl, uint32_t dwIDItem) override;
  ui::HRESULT OnButtonClicked(ui::IFileDialog* pfdc, uint32_t dwIDCtl) override;
  ui::HRESULT OnCheckButtonToggled(ui::IFileDialog* pfdc, uint32_t dwIDCtl, bool bChecked) override;
  ui::HRESULT OnControlActivating(ui::IFileDialog* pfdc, uint32_t dwIDCtl) override;

private:
  TShellServices fServices;
};

}  // namespace tolvane
