#include "ui/file_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>
#include <map>

#include "ui/application.h"

namespace ui {

std::string QtFilterOfType(const TFileTypeItem& Item) {
  std::string out;
  size_t start = 0;
  const std::string& m = Item.FileMask;
  while (start <= m.size()) {
    size_t end = m.find(';', start);
    if (end == std::string::npos) end = m.size();
    std::string mask = m.substr(start, end - start);
    if (mask == "*.*") mask = "*";
    if (!mask.empty()) {
      if (!out.empty()) out += ' ';
      out += mask;
    }
    start = end + 1;
  }
  return out;
}

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

class TFolderItem : public IShellItem {
public:
  explicit TFolderItem(std::string Path) : fPath(std::move(Path)) {}
  HRESULT GetDisplayName(uint32_t SigdnName, std::string& Name) override {
    if (SigdnName != SIGDN_FILESYSPATH || fPath.empty()) return E_FAIL;
    Name = fPath;
    return S_OK;
  }

private:
  std::string fPath;
};

// One run of a dialog component over a QFileDialog. Custom groups go into a
// column at the dialog's right; the sinks live as long as this object.
class TQtFileDialog : public IFileDialog, public IFileDialogCustomize {
public:
  TQtFileDialog(TCustomFileDialog& Owner, QWidget* Parent) : fOwner(Owner), fDialog(Parent) {
    fDialog.setOption(QFileDialog::DontUseNativeDialog, true);
    fDialog.setObjectName("TolvaneFileDialog");
    if (Owner.IsSaveDialog()) {
      fDialog.setAcceptMode(QFileDialog::AcceptSave);
      fDialog.setFileMode(QFileDialog::AnyFile);
      fDialog.setOption(QFileDialog::DontConfirmOverwrite, (Owner.Options() & fdoOverWritePrompt) == 0);
    } else {
      fDialog.setAcceptMode(QFileDialog::AcceptOpen);
      fDialog.setFileMode((Owner.Options() & fdoAllowMultiSelect) ? QFileDialog::ExistingFiles
                                                                   : QFileDialog::ExistingFile);
    }
    // Masks match regardless of case, as users of image folders expect.
    fDialog.setFilter(fDialog.filter() & ~QDir::CaseSensitive);
    QStringList filters;
    for (const TFileTypeItem& item : Owner.FileTypes())
      filters << Q(item.DisplayName + " (" + QtFilterOfType(item) + ")");
    fFilters = filters;
    if (!filters.isEmpty()) {
      fDialog.setNameFilters(filters);
      const int index = Owner.FileTypeIndex();
      if (index >= 1 && index <= filters.size()) fDialog.selectNameFilter(filters[index - 1]);
    }
    // An Open dialog takes a typed name as it stands: a file without an
    // extension is found as it is and read by its content. A Save dialog
    // gives such a name the extension of the chosen type row.
    if (Owner.IsSaveDialog()) UseSuffixOfType(Owner.FileTypeIndex());
    if (!Owner.Title().empty()) fDialog.setWindowTitle(Q(Owner.Title()));
    if (!Owner.FileName().empty()) {
      const QFileInfo info(Q(Owner.FileName()));
      if (Owner.FileName().find('/') != std::string::npos && info.dir().exists())
        fDialog.setDirectory(info.dir());
      fDialog.selectFile(info.fileName());
    }

    fPanel = new QWidget(&fDialog);
    fPanel->setObjectName("customPanel");
    fPanelLayout = new QVBoxLayout(fPanel);
    fPanelLayout->setContentsMargins(4, 0, 0, 0);
    fPanelLayout->addStretch(1);
    if (auto* grid = qobject_cast<QGridLayout*>(fDialog.layout())) {
      grid->addWidget(fPanel, 0, grid->columnCount(), grid->rowCount(), 1);
    }
    fPanel->hide();

    // The selection changes by a click, by the keyboard and by a name typed
    // into the box; each way reports what the dialog would now choose.
    QObject::connect(&fDialog, &QFileDialog::currentChanged, [this](const QString& Path) { SelectionChanged(Path); });
    if (auto* list = fDialog.findChild<QListView*>("listView"); list != nullptr && list->selectionModel() != nullptr)
      QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged,
                       [this] { SelectionChanged(CurrentChoice()); });
    if (QLineEdit* edit = NameBox())
      QObject::connect(edit, &QLineEdit::textChanged, [this] { NameTyped(); });
    // However the type row changes, a name without an extension gets the new row's.
    if (auto* types = fDialog.findChild<QComboBox*>("fileTypeCombo"); types != nullptr && Owner.IsSaveDialog())
      QObject::connect(types, &QComboBox::currentIndexChanged, [this](int Index) { UseSuffixOfType(Index + 1); });
    QObject::connect(&fDialog, &QFileDialog::filterSelected, [this](const QString& Filter) { TypeChanged(Filter); });
  }

  QFileDialog& Widget() { return fDialog; }

  bool Run() {
    if (fDialog.exec() != QDialog::Accepted) return false;
    const QStringList chosen = fDialog.selectedFiles();
    if (chosen.isEmpty()) return false;
    std::vector<std::string> files;
    for (const QString& f : chosen) files.push_back(f.toStdString());
    fOwner.SetFiles(files);
    fOwner.SetFileName(files.front());
    const int index = fFilters.indexOf(fDialog.selectedNameFilter());
    if (index >= 0) fOwner.SetFileTypeIndex(index + 1);
    return true;
  }

  // ---- IFileDialog
  HRESULT GetFileName(std::string& Name) override {
    if (QLineEdit* edit = NameBox()) {
      Name = edit->text().toStdString();
      return S_OK;
    }
    return E_FAIL;
  }
  HRESULT SetFileName(const std::string& Name) override {
    if (QLineEdit* edit = NameBox()) {
      edit->setText(Q(Name));
      return S_OK;
    }
    return E_FAIL;
  }
  HRESULT SetTitle(const std::string& Title) override {
    fDialog.setWindowTitle(Q(Title));
    return S_OK;
  }
  HRESULT GetFolder(std::shared_ptr<IShellItem>& Folder) override {
    const QDir dir = fDialog.directory();
    if (!dir.exists()) return E_FAIL;
    Folder = std::make_shared<TFolderItem>(dir.absolutePath().toStdString());
    return S_OK;
  }
  HRESULT Advise(std::shared_ptr<IFileDialogEvents> Sink, uint32_t& Cookie) override {
    if (!Sink) return E_FAIL;
    fSinks.push_back(std::move(Sink));
    Cookie = static_cast<uint32_t>(fSinks.size());
    return S_OK;
  }
  IFileDialogCustomize* QueryCustomize() override { return this; }

  // ---- IFileDialogCustomize
  HRESULT StartVisualGroup(uint32_t dwIDCtl, const std::string& Label) override {
    if (fGroup != nullptr || fControls.count(dwIDCtl)) return E_FAIL;
    fGroup = new QGroupBox(Q(Label), fPanel);
    fGroup->setObjectName(QString("group%1").arg(dwIDCtl));
    new QVBoxLayout(fGroup);
    fGroup->layout()->setContentsMargins(6, 2, 6, 2);
    AddToPanel(fGroup);
    fControls[dwIDCtl] = fGroup;
    return S_OK;
  }
  HRESULT AddText(uint32_t dwIDCtl, const std::string& Text) override {
    if (fControls.count(dwIDCtl)) return E_FAIL;
    auto* label = new QLabel(Q(Text));
    label->setObjectName(QString("text%1").arg(dwIDCtl));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(150);
    if (fGroup != nullptr)
      fGroup->layout()->addWidget(label);
    else
      AddToPanel(label);
    fControls[dwIDCtl] = label;
    fTexts[dwIDCtl] = label;
    return S_OK;
  }
  HRESULT EndVisualGroup() override {
    if (fGroup == nullptr) return E_FAIL;
    fGroup = nullptr;
    return S_OK;
  }
  HRESULT SetControlLabel(uint32_t dwIDCtl, const std::string& Label) override {
    auto it = fControls.find(dwIDCtl);
    if (it == fControls.end()) return E_FAIL;
    if (auto* label = qobject_cast<QLabel*>(it->second))
      label->setText(Q(Label));
    else if (auto* box = qobject_cast<QGroupBox*>(it->second))
      box->setTitle(Q(Label));
    else if (auto* button = qobject_cast<QPushButton*>(it->second))
      button->setText(Q(Label));
    return S_OK;
  }
  HRESULT AddPushButton(uint32_t dwIDCtl, const std::string& Label) override {
    if (fControls.count(dwIDCtl)) return E_FAIL;
    auto* button = new QPushButton(Q(Label));
    button->setObjectName(QString("button%1").arg(dwIDCtl));
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, [this, dwIDCtl]() { ButtonClicked(dwIDCtl); });
    if (fGroup != nullptr)
      fGroup->layout()->addWidget(button);
    else
      AddToPanel(button);
    fControls[dwIDCtl] = button;
    return S_OK;
  }
  HRESULT MakeProminent(uint32_t dwIDCtl) override {
    auto it = fControls.find(dwIDCtl);
    if (it == fControls.end()) return E_FAIL;
    QFont font = it->second->font();
    font.setBold(true);
    it->second->setFont(font);
    return S_OK;
  }

private:
  QLineEdit* NameBox() { return fDialog.findChild<QLineEdit*>("fileNameEdit"); }

  void AddToPanel(QWidget* Widget) {
    // Before the closing stretch.
    fPanelLayout->insertWidget(fPanelLayout->count() - 1, Widget);
    fPanel->show();
  }

  // The first of the files the dialog would choose now: the selected ones,
  // else the typed name; "" for none.
  QString CurrentChoice() {
    const QStringList chosen = fDialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.front();
  }

  // The default suffix of a Save dialog: the extension of the type row when
  // the row is one plain "*.ext" mask, else the component's own.
  void UseSuffixOfType(int Row) {
    std::string ext = fOwner.DefaultExtension();
    const std::vector<TFileTypeItem>& types = fOwner.FileTypes();
    if (Row >= 1 && Row <= static_cast<int>(types.size())) {
      const std::string& mask = types[static_cast<size_t>(Row - 1)].FileMask;
      if (mask.size() > 2 && mask.compare(0, 2, "*.") == 0 && mask.find_first_of(";*?", 2) == std::string::npos)
        ext = mask.substr(1);
    }
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    fDialog.setDefaultSuffix(Q(ext));
  }

  // One name typed into the box is the choice, in the dialog's folder (a
  // Save dialog adds its default suffix, as it will on OK); several quoted
  // names, or none, leave the choice to the list's selection.
  void NameTyped() {
    const QString text = NameBox() != nullptr ? NameBox()->text() : QString();
    if (text.isEmpty() || text.contains('"')) {
      SelectionChanged(CurrentChoice());
      return;
    }
    QString path = QDir::isAbsolutePath(text) ? text : fDialog.directory().absoluteFilePath(text);
    const QFileInfo info(path);
    if (fOwner.IsSaveDialog() && !fDialog.defaultSuffix().isEmpty() && info.suffix().isEmpty() && !info.isDir())
      path += '.' + fDialog.defaultSuffix();
    SelectionChanged(path, {path.toStdString()});
  }

  void SelectionChanged(const QString& Path) {
    std::vector<std::string> files;
    for (const QString& f : fDialog.selectedFiles()) files.push_back(f.toStdString());
    if (files.empty() && !Path.isEmpty()) files.push_back(Path.toStdString());
    SelectionChanged(Path, files);
  }

  void SelectionChanged(const QString& Path, const std::vector<std::string>& files) {
    Guarded([&] {
      // A click reports the same choice through two signals: once is enough.
      if (Path.toStdString() == fReportedName && files == fReportedFiles) return;
      fReportedName = Path.toStdString();
      fReportedFiles = files;
      fOwner.SetFileName(Path.toStdString());
      fOwner.SetFiles(files);
      // Advised sinks first: the component's own handler was registered last.
      for (size_t i = 0; i < fSinks.size(); ++i) fSinks[i]->OnSelectionChange(this);
      fOwner.DoSelectionChange();
    });
  }

  void TypeChanged(const QString& Filter) {
    Guarded([&] {
      const int index = fFilters.indexOf(Filter);
      if (index < 0) return;
      fOwner.SetFileTypeIndex(index + 1);
      for (size_t i = 0; i < fSinks.size(); ++i) fSinks[i]->OnTypeChange(this);
      fOwner.DoTypeChange();
    });
  }

  void ButtonClicked(uint32_t Id) {
    Guarded([&] {
      for (size_t i = 0; i < fSinks.size(); ++i)
        if (auto* controls = dynamic_cast<IFileDialogControlEvents*>(fSinks[i].get()))
          controls->OnButtonClicked(this, Id);
    });
  }

  TCustomFileDialog& fOwner;
  QFileDialog fDialog;
  QStringList fFilters;
  QWidget* fPanel = nullptr;
  QVBoxLayout* fPanelLayout = nullptr;
  QGroupBox* fGroup = nullptr;
  std::map<uint32_t, QWidget*> fControls;
  std::map<uint32_t, QLabel*> fTexts;
  std::vector<std::shared_ptr<IFileDialogEvents>> fSinks;
  // The last choice reported to the sinks and the component.
  std::string fReportedName;
  std::vector<std::string> fReportedFiles;
};

}  // namespace

void TCustomFileDialog::DoExecute() {
  if (OnExecute) OnExecute(*this);
}

void TCustomFileDialog::DoSelectionChange() {
  if (OnSelectionChange) OnSelectionChange(*this);
}

void TCustomFileDialog::DoTypeChange() {
  if (OnTypeChange) OnTypeChange(*this);
}

bool TCustomFileDialog::Execute(QWidget* Parent) {
  if (fRunner) return fRunner(*this, Parent);
  return RunQtDialog(Parent);
}

bool TCustomFileDialog::RunQtDialog(QWidget* Parent) {
  // A new dialog object for every run, as the system dialog does.
  auto dialog = std::make_unique<TQtFileDialog>(*this, Parent);
  fQtDialog = &dialog->Widget();
  BeginRun(dialog.get());
  bool ok = false;
  try {
    Guarded([&] { DoExecute(); });
    ok = dialog->Run();
  } catch (...) {
    fQtDialog = nullptr;
    EndRun();
    throw;
  }
  fQtDialog = nullptr;
  EndRun();
  return ok;
}

}  // namespace ui
