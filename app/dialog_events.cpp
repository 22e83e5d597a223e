#include "app/dialog_events.h"

#include <cctype>
#include <memory>
#include <utility>

#include "app/shell_texts.h"
#include "foundation/files.h"
#include "io/file_formats.h"
#include "io/format_detection.h"
#include "params/image_params.h"
#include "io/pelmora_io.h"
#include "platform/rtl/files.h"

namespace tolvane {

using namespace ui;

void CustomizeFileDialog(TCustomFileDialog& Dialog, const TShellServices& Services) {
  IFileDialog* dialog = Dialog.Dialog();
  if (dialog == nullptr) return;
  IFileDialogCustomize* custom = dialog->QueryCustomize();
  if (custom == nullptr) return;
  const bool open = !Dialog.IsSaveDialog();
  const size_t groups = open ? OpenGroupIDs.size() : SaveGroupIDs.size();
  for (size_t i = 0; i < groups; ++i) {
    const uint32_t id = open ? OpenGroupIDs[i] : SaveGroupIDs[i];
    custom->StartVisualGroup(id, GroupLabels[i]);
    custom->AddText(static_cast<uint32_t>(i + 1), "");
    custom->EndVisualGroup();
  }
  if (open) return;
  custom->AddPushButton(AdvancedButtonID, "Advanced");
  custom->MakeProminent(AdvancedButtonID);
  // The dialog holds the only lasting reference: the sink goes with it.
  uint32_t cookie = 0;
  dialog->Advise(std::make_shared<TMyFileDialogEvents>(Services), cookie);
}

std::vector<std::string> NoImageTexts(const std::string& FileName, size_t SelectedCount, bool OpenDialog) {
  std::vector<std::string> texts(OpenDialog ? OpenGroupIDs.size() : SaveGroupIDs.size());
  if (vcl::FileExists(FileName)) {
    texts[4] = NotReadableText;
    texts[5] = ByteSizeText(bl::GetFileSizeByName(FileName));
  }
  if (OpenDialog) texts[7] = std::to_string(SelectedCount);
  return texts;
}

std::vector<std::string> PropertyTexts(const std::string& FileName, size_t SelectedCount, bool OpenDialog) {
  // The temporary component is freed on every road out, exceptions included.
  auto io = std::make_unique<bl::TPelmoraIO>(nullptr);
  // What the panel shows comes before the image data: the read stops there.
  io->SetParamsHeaderOnly(true);
  bool read = false;
  try {
    read = io->ParamsFromFile(FileName, false);
  } catch (...) {
    read = false;
  }
  bl::TIOParams& p = io->Params();
  // A read that failed leaves defaults (one frame, 24 bits, 0 x 0) that
  // describe no picture: the file is said to be unreadable instead.
  if (!read || p.Width() <= 0 || p.Height() <= 0) return NoImageTexts(FileName, SelectedCount, OpenDialog);
  std::vector<std::string> texts;
  int32_t frames = 0;
  try {
    frames = bl::ReadFrameCount(FileName);
  } catch (...) {
    frames = 0;
  }
  texts.push_back(std::to_string(frames));
  texts.push_back(DialogBitDepthText(p.SamplesPerPixel(), p.BitsPerSample(), IsCMYKFile(p)));
  // A photo the camera held sideways opens upright (JPEG and TIFF loads
  // turn it): its size is given as it will show.
  int32_t width = p.Width(), height = p.Height();
  if ((p.FileType() == bl::iftJPEG || p.FileType() == bl::iftTIFF) && p.EXIF_Orientation() >= 5 &&
      p.EXIF_Orientation() <= 8)
    std::swap(width, height);
  texts.push_back(DialogDimensionsText(width, height));
  texts.push_back(std::to_string(p.DpiX()) + " x " + std::to_string(p.DpiY()));
  // Videos have no registry name: their extension says what they are.
  std::string type = FileTypeText(p);
  const std::string ext = vcl::ExtractFileExt(FileName);
  if (type.empty() && bl::MediaTypeOfExtension(ext, true) != 0) {
    std::string upper = ext.substr(1);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    type = "Video (" + upper + ")";
  }
  texts.push_back(type);
  texts.push_back(ByteSizeText(bl::GetFileSizeByName(FileName)));
  texts.push_back(ByteSizeText(EstimatedMemorySize(p.Width(), p.Height(), p.SamplesPerPixel(), p.BitsPerSample())));
  if (OpenDialog) texts.push_back(std::to_string(SelectedCount));
  return texts;
}

void DialogSelectionChange(TCustomFileDialog& Dialog) {
  // Nothing raised here may reach the running dialog.
  try {
    IFileDialog* dialog = Dialog.Dialog();
    if (dialog == nullptr) return;
    IFileDialogCustomize* custom = dialog->QueryCustomize();
    if (custom == nullptr) return;
    const std::string name = Dialog.FileName();
    const bool open = !Dialog.IsSaveDialog();
    std::vector<std::string> texts;
    if (!vcl::FileExists(name)) {
      // No file, no properties: what an earlier selection showed would
      // describe another file.
      texts = NoImageTexts(name, Dialog.Files().size(), open);
    } else if (bl::IsReadableFileName(name, true) || bl::DetectFileType(name, 0) != 0) {
      // Known by its extension (videos too: Open shows their first frame)
      // or, as the Open road reads it, by its content.
      dialog->SetTitle((open ? "Open- " : "Save As- ") + name);
      texts = PropertyTexts(name, Dialog.Files().size(), open);
    } else {
      texts = NoImageTexts(name, Dialog.Files().size(), open);
    }
    for (size_t i = 0; i < texts.size(); ++i) custom->SetControlLabel(static_cast<uint32_t>(i + 1), texts[i]);
  } catch (...) {
  }
}

void SaveDialogTypeChange(TCustomFileDialog& Dialog) {
  try {
    IFileDialog* dialog = Dialog.Dialog();
    if (dialog == nullptr) return;
    std::string box;
    if (!Succeeded(dialog->GetFileName(box)) || box.empty()) return;
    const std::string ext = SaveTypeExtension(Dialog.FileTypeIndex());
    if (ext.empty()) return;
    dialog->SetFileName(ReplaceNameExtension(box, ext));
  } catch (...) {
  }
}

std::string GetShellItemPath(IShellItem* Item) {
  if (Item == nullptr) return "";
  std::string path;
  if (!Succeeded(Item->GetDisplayName(SIGDN_FILESYSPATH, path))) return "";
  return path;
}

HRESULT TMyFileDialogEvents::OnSelectionChange(IFileDialog* pfd) {
  try {
    std::string folder;
    std::shared_ptr<IShellItem> item;
    if (Succeeded(pfd->GetFolder(item))) folder = GetShellItemPath(item.get());
    std::string box;
    pfd->GetFileName(box);
    std::string path;
    if (!folder.empty() && vcl::DirectoryExists(folder)) path = vcl::IncludeTrailingPathDelimiter(folder) + box;
    if (!path.empty() && vcl::FileExists(path)) pfd->SetTitle("Save As- " + path);
  } catch (...) {
  }
  return S_OK;
}

HRESULT TMyFileDialogEvents::OnButtonClicked(IFileDialog*, uint32_t dwIDCtl) {
  if (dwIDCtl != AdvancedButtonID) return E_NOTIMPL;
  try {
    // A component of its own: what the user picks here is not kept; Save As
    // asks again after the dialog closes.
    auto io = std::make_unique<bl::TPelmoraIO>(nullptr);
    const std::string last = fServices.LastFileName ? fServices.LastFileName() : "";
    if (!last.empty() && vcl::FileExists(last)) {
      io->LoadFromFile(last, true);
      if (fServices.Previews) fServices.Previews(*io);
    }
  } catch (...) {
  }
  return S_OK;
}

HRESULT TMyFileDialogEvents::OnFileOk(IFileDialog*) { return E_NOTIMPL; }
HRESULT TMyFileDialogEvents::OnFolderChanging(IFileDialog*, IShellItem*) { return E_NOTIMPL; }
HRESULT TMyFileDialogEvents::OnFolderChange(IFileDialog*) { return E_NOTIMPL; }
HRESULT TMyFileDialogEvents::OnShareViolation(IFileDialog*, IShellItem*, uint32_t&) { return E_NOTIMPL; }
HRESULT TMyFileDialogEvents::OnTypeChange(IFileDialog*) { return E_NOTIMPL; }
HRESULT TMyFileDialogEvents::OnOverwrite(IFileDialog*, IShellItem*, uint32_t&) { return E_NOTIMPL; }
HRESULT TMyFileDialogEvents::OnItemSelected(IFileDialog*, uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT TMyFileDialogEvents::OnCheckButtonToggled(IFileDialog*, uint32_t, bool) { return E_NOTIMPL; }
HRESULT TMyFileDialogEvents::OnControlActivating(IFileDialog*, uint32_t) { return E_NOTIMPL; }

}  // namespace tolvane
