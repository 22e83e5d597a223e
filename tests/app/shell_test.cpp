// The shell's handlers against a dialog and a view that record what they
// are told.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QSlider>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../support/format_settings.h"
#include "app/dialog_events.h"
#include "app/main_window.h"
#include "app/shell_texts.h"
#include <QPushButton>
#include "app_test_support.h"
#include "io/file_formats.h"
#include "params/image_params.h"
#include "ui/application.h"

namespace {

using namespace tolvane;
using apptest::FakeDialog;
using apptest::FakeView;
using apptest::ScriptedRun;
using apptest::TempDir;

// Builds the real form around a recording view and scripted dialog runs, so that a handler can be
// called without a window on screen. Messages, errors and calls for the parameter page end up in
// the members below, where the tests read them.
class Shell : public testing::Test {
protected:
  void SetUp() override {
    apptest::App();
    auto view = std::make_unique<FakeView>();
    // The form takes ownership of the view, so the raw pointer is taken before the move and is
    // valid only while fForm lives.
    fView = view.get();
    fForm = std::make_unique<TForm1>(std::move(view));
    fForm->FileOpenDialog1.SetRunner(fOpen.Runner());
    fForm->FileSaveDialog1.SetRunner(fSave.Runner());
    // Records which IO object was handed over and which file type was set at that moment, then
    // gives the answer the test has chosen.
    fForm->Previews = [this](bl::TPelmoraIO& IO) {
      ++fPreviewCalls;
      fPreviewIO = &IO;
      fPreviewTypes.push_back(IO.Params().FileType());
      return fPreviewAnswer;
    };
    ui::SetMessageHook([this](const std::string& t) { fMessages.push_back(t); });
    ui::SetExceptionHook([this](const std::string& t) { fErrors.push_back(t); });
    // A picture on show, so Save As has something to save.
    fView->Io.BLBitmap()->Allocate(4, 4, bl::bl24RGB, 0, 255);
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must be taken out before it is destroyed.
    ui::SetMessageHook(nullptr);
    ui::SetExceptionHook(nullptr);
  }

  std::string Panel(int i) { return fForm->StatusPanels[i]->text().toStdString(); }

  // Fixes the separators, so that a text such as "1,024 x 768 pixels" does not depend on the
  // machine's locale. It is declared before the form and therefore outlives it.
  testsupport::GlobalSettings fPin{testsupport::Settings(".", ",")};
  TempDir fDir;
  FakeView* fView = nullptr;
  std::unique_ptr<TForm1> fForm;
  ScriptedRun fOpen, fSave;
  // Accepting is the default, so a save goes through unless a test says otherwise.
  ui::TPreviewsResult fPreviewAnswer = ui::prAccepted;
  int fPreviewCalls = 0;
  bl::TPelmoraIO* fPreviewIO = nullptr;
  std::vector<bl::TIOFileType> fPreviewTypes;  // Params.FileType as each page was chosen
  std::vector<std::string> fMessages, fErrors;
};

// ---- Type lists and customisation

TEST_F(Shell, FormCreateFillsBothTypeLists) {
  const auto& open = fForm->FileOpenDialog1.FileTypes();
  const auto& save = fForm->FileSaveDialog1.FileTypes();
  ASSERT_EQ(open.size(), 27u);
  ASSERT_EQ(save.size(), 19u);
  // The first row, the one the dialog opens with, shows every file a load
  // reads, each extension once; All Files follows.
  EXPECT_EQ(open[0].DisplayName, "Common Graphic Files");
  // The added semicolons let a mask be searched with its separators on both sides. Otherwise
  // "*.tif" would also be found inside "*.tiff".
  const std::string common = ";" + open[0].FileMask + ";";
  for (const std::string& ext : bl::ReadableExtensions()) {
    EXPECT_NE(common.find(";*." + ext + ";"), std::string::npos) << ext;
    // The first and the last find agree only if the mask occurs once.
    EXPECT_EQ(common.find(";*." + ext + ";"), common.rfind(";*." + ext + ";")) << ext;
  }
  for (const char* ext : {"webp", "heic", "avif", "psd", "tga", "pgm", "dcm", "svg", "pdf", "dds", "wdp", "jxr"})
    EXPECT_NE(common.find(std::string(";*.") + ext + ";"), std::string::npos) << ext;
  EXPECT_EQ(common.find(";*.avi;"), std::string::npos);
  EXPECT_EQ(open[1].DisplayName, "All Files (*.*)");
  EXPECT_EQ(open[1].FileMask, "*.*");
  // Every format a load reads has its row.
  for (const char* caption : {"Microsoft HD Photo", "WebP", "High Efficiency Image File", "Scalable Vector Graphics",
                              "Adobe PDF", "DirectDraw Surface", "Windows Cursor", "Windows Metafile"})
    EXPECT_NE(std::ranges::find(open, std::string(caption), &ui::TFileTypeItem::DisplayName), open.end()) << caption;
  // The vector counts from zero and the dialog's type index from one: entry 6 is type 7, which
  // Save As proposes, and entry 8 is type 9.
  EXPECT_EQ(save[6].DisplayName, "Portable Network Graphics");
  EXPECT_EQ(save[8].DisplayName, "OS/2 Bitmap");
  EXPECT_EQ(save[17].FileMask, "*.wdp");
  // Ties the extension used on a type change to the mask shown in the same row. Row 18, for
  // example, gives ".wdp" for "*.wdp".
  for (int row = 1; row <= 19; ++row)
    EXPECT_EQ("*" + SaveTypeExtension(row), save[static_cast<size_t>(row - 1)].FileMask);
  EXPECT_EQ(fForm->FileOpenDialog1.FileTypeIndex(), 1);
  EXPECT_EQ(fForm->FileOpenDialog1.DefaultExtension(), ".png");
  EXPECT_EQ(fForm->FileOpenDialog1.Options(), uint32_t{ui::fdoAllowMultiSelect});
  // Replacing a file asks first.
  EXPECT_EQ(fForm->FileSaveDialog1.Options(), uint32_t{ui::fdoOverWritePrompt});
  EXPECT_EQ(fForm->windowTitle().toStdString(), "Using Tolvane");
}

TEST_F(Shell, DialogsAreCustomisedOnEveryRun) {
  fOpen.Accept = false;
  fForm->Open2Click();
  const auto& groups = fOpen.Dialog.Groups;
  ASSERT_EQ(groups.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(groups[i].Id, OpenGroupIDs[i]);
    EXPECT_EQ(groups[i].Label, GroupLabels[i]);
    ASSERT_EQ(groups[i].Texts.size(), 1u);
    // Each group holds one text, whose identifier is its position counted from one. The later
    // writes find the texts by these numbers.
    EXPECT_EQ(groups[i].Texts[0], i + 1);
  }
  EXPECT_EQ(groups[7].Label, "Selected");
  EXPECT_TRUE(fOpen.Dialog.Buttons.empty());
  EXPECT_TRUE(fOpen.Dialog.Sinks.empty());

  fSave.Accept = false;
  fForm->SaveAs2Click();
  // Only the groups are cleared between the two runs. The seven counted below belong to the second
  // run, while the buttons and sinks add up to one per run.
  fSave.Dialog.Groups.clear();
  fForm->SaveAs2Click();  // a second run builds its own groups and sink
  ASSERT_EQ(fSave.Dialog.Groups.size(), 7u);
  EXPECT_EQ(fSave.Dialog.Groups[6].Label, "Memory Size");
  ASSERT_EQ(fSave.Dialog.Buttons.size(), 2u);
  EXPECT_EQ(fSave.Dialog.Buttons[0], std::make_pair(AdvancedButtonID, std::string("Advanced")));
  EXPECT_EQ(fSave.Dialog.Prominent, std::vector<uint32_t>({AdvancedButtonID, AdvancedButtonID}));
  EXPECT_EQ(fSave.Dialog.Sinks.size(), 2u);
  // A second holder would keep the sink alive after its dialog.
  EXPECT_EQ(fSave.Dialog.Sinks[0].use_count(), 1);  // only the dialog holds it
  // Cancelled: nothing else happened.
  EXPECT_EQ(fPreviewCalls, 0);
  EXPECT_EQ(fForm->windowTitle().toStdString(), "Using Tolvane");
}

TEST_F(Shell, WithoutCustomizeTheDialogRunsPlain) {
  fOpen.Dialog.OfferCustomize = false;
  const std::string file = fDir.Write("a.bmp", 10);
  fOpen.Selections = {{file}};
  fOpen.Accept = false;
  fForm->Open2Click();
  EXPECT_TRUE(fOpen.Dialog.Groups.empty());
  // The selection did take place, yet neither the title nor a text was written: without the
  // customise interface the handlers leave the dialog alone.
  EXPECT_EQ(fOpen.Dialog.Calls, 0);
}

TEST_F(Shell, DialogHandlersCarryTheirNamesAndDoTheWork) {
  // The handlers work on whatever dialog their component is running.
  const std::string picture = fDir.Write("a.bmp", 1023);
  FakeDialog open, save;
  // BeginRun makes the dialog current for the component and EndRun takes it away, so the handlers
  // must be called between the two.
  fForm->FileOpenDialog1.BeginRun(&open);
  fForm->FileOpenDialog1Execute(fForm->FileOpenDialog1);
  fForm->FileOpenDialog1.SetFileName(picture);
  fForm->FileOpenDialog1.SetFiles({picture});
  fForm->FileOpenDialog1SelectionChange(fForm->FileOpenDialog1);
  fForm->FileOpenDialog1.EndRun();
  EXPECT_EQ(open.Groups.size(), 8u);
  EXPECT_EQ(open.Title, "Open- " + picture);
  // Text 8 is the number of chosen files, taken from SetFiles.
  EXPECT_EQ(open.Texts[8], "1");

  fForm->FileSaveDialog1.BeginRun(&save);
  fForm->FileSaveDialog1Execute(fForm->FileSaveDialog1);
  fForm->FileSaveDialog1.SetFileName(picture);
  fForm->FileSaveDialog1SelectionChange(fForm->FileSaveDialog1);
  save.NameBox = "a.bmp";
  // Type 7 is PNG. The handler reads the index from the component and rewrites the name box, so
  // "a.bmp" becomes "a.png".
  fForm->FileSaveDialog1.SetFileTypeIndex(7);
  fForm->FileSaveDialog1TypeChange(fForm->FileSaveDialog1);
  fForm->FileSaveDialog1.EndRun();
  EXPECT_EQ(save.Groups.size(), 7u);
  EXPECT_EQ(save.Buttons.size(), 1u);
  EXPECT_EQ(save.Sinks.size(), 1u);
  EXPECT_EQ(save.Title, "Save As- " + picture);
  EXPECT_EQ(save.Texts[6], "1023 bytes");
  EXPECT_EQ(save.NameBox, "a.png");
}

// ---- Live properties

TEST_F(Shell, SelectionWritesTitleAndEightTexts) {
  // The first file differs in size from the other two, so the size text shows which file was
  // described.
  const std::string a = fDir.Write("a.bmp", 1023), b = fDir.Write("b.bmp", 4), c = fDir.Write("c.bmp", 4);
  fOpen.Selections = {{a, b, c}};
  fOpen.Accept = false;
  fForm->Open2Click();
  EXPECT_EQ(fOpen.Dialog.Title, "Open- " + a);
  const auto texts = fOpen.Dialog.TextsInOrder(8);
  // TextsInOrder counts from zero while the identifiers start at one, so entry 5 is text 6, the
  // size, and entry 7 is text 8, the count.
  EXPECT_EQ(texts[5], "1023 bytes");  // the first file's size
  EXPECT_EQ(texts[7], "3");
  // The title and the eight texts were written, nothing else.
  EXPECT_EQ(fOpen.Dialog.Calls, 9);
}

TEST_F(Shell, SaveDialogWritesSevenTexts) {
  const std::string a = fDir.Write("a.png", 1024);
  fSave.Selections = {{a}};
  fSave.Accept = false;
  fForm->SaveAs2Click();
  EXPECT_EQ(fSave.Dialog.Title, "Save As- " + a);
  // 1024 bytes is where the unit changes; 1023 is still written in bytes.
  EXPECT_EQ(fSave.Dialog.Texts[6], "1 Kb");
  // The count text exists only in the Open dialog. A save has one target, so nothing may be
  // written to identifier 8.
  EXPECT_EQ(fSave.Dialog.Texts.count(8), 0u);
}

TEST_F(Shell, SelectionsThatAreNotReadableFilesKeepTheTitleAndShowNoOtherFilesTexts) {
  const std::string text = fDir.Write("notes.txt", 100);
  const std::string missing = fDir.File("gone.png");
  const std::string first = fDir.Write("first.bmp", 1536000);
  // A file: it is said to be unreadable, with its own size.
  fOpen.Selections = {{first}, {text}};
  fOpen.Accept = false;
  fForm->Open2Click();
  EXPECT_EQ(fOpen.Dialog.Title, "Open- " + first);
  // The fifth text says that the file cannot be read, the sixth gives its own size and the eighth
  // the count. The rest are blanked, not left over from the first file.
  EXPECT_EQ(fOpen.Dialog.TextsInOrder(8),
            std::vector<std::string>({"", "", "", "", NotReadableText, "100 bytes", "", "1"}));
  // No file at all: nothing is shown.
  for (const std::string& none : {missing, fDir.Path()}) {
    // A fresh dialog for each case, so its texts come from this pair of selections alone. The
    // second case is a folder, which exists but is not a file.
    ScriptedRun run;
    run.Selections = {{first}, {none}};
    run.Accept = false;
    fForm->FileOpenDialog1.SetRunner(run.Runner());
    fForm->Open2Click();
    EXPECT_EQ(run.Dialog.Title, "Open- " + first) << none;
    EXPECT_EQ(run.Dialog.TextsInOrder(8), std::vector<std::string>({"", "", "", "", "", "", "", "1"})) << none;
  }
}

TEST_F(Shell, PropertyTextsOfAFileThatDoesNotDecode) {
  // A damaged header still gets texts from what the read left.
  const std::string file = fDir.Write("broken.png", 2048, '\xFF');
  // The last argument adds the count as an eighth text, as the Open dialog needs it; without it
  // there are seven, as in the Save dialog.
  const auto texts = PropertyTexts(file, 1, true);
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[5], "2 Kb");
  EXPECT_EQ(texts[7], "1");
  EXPECT_EQ(PropertyTexts(file, 1, false).size(), 7u);
}

// ---- Type change

TEST_F(Shell, TypeChangeReplacesTheExtension) {
  // The row picks the extension: 7 is .png, 9 is .bmp and 16 is .j2k. A folder in the box is
  // dropped, a missing extension is added, and a colon counts as part of the name, not as the end
  // of a drive.
  const struct {
    const char* Box;
    int Row;
    const char* Expected;
  } cases[] = {
      {"/pics/cat.png", 9, "cat.bmp"},
      {"cat", 7, "cat.png"},
      {"", 9, ""},  // an empty box stays empty
      {"my:photo.jpg", 16, "my:photo.j2k"},
  };
  for (const auto& c : cases) {
    ScriptedRun run;
    run.Dialog.NameBox = c.Box;
    run.TypeIndexToChoose = c.Row;
    run.Accept = false;
    fForm->FileSaveDialog1.SetRunner(run.Runner());
    fForm->SaveAs2Click();
    EXPECT_EQ(run.Dialog.NameBox, c.Expected) << c.Box;
  }
}

// ---- The Save dialog's sink

TEST_F(Shell, SinkTitlesAnExistingFileTypedIntoTheBox) {
  const std::string existing = fDir.Write("here.xyz", 3);
  // The events tried here need neither service, so the sink gets an empty set.
  TMyFileDialogEvents sink(TShellServices{});
  FakeDialog d;
  d.Folder = fDir.Path();
  d.NameBox = "here.xyz";
  EXPECT_EQ(sink.OnSelectionChange(&d), ui::S_OK);
  EXPECT_EQ(d.Title, "Save As- " + existing);
  // Cleared so that a title written for the absent file would be noticed.
  d.Title.clear();
  d.NameBox = "absent.xyz";
  EXPECT_EQ(sink.OnSelectionChange(&d), ui::S_OK);
  EXPECT_EQ(d.Title, "");
  d.Folder.clear();  // no folder: no path
  // Even a full path in the box gives no title when the dialog has no folder.
  d.NameBox = existing;
  EXPECT_EQ(sink.OnSelectionChange(&d), ui::S_OK);
  EXPECT_EQ(d.Title, "");
  uint32_t response = 0;
  EXPECT_EQ(sink.OnFileOk(&d), ui::E_NOTIMPL);
  EXPECT_EQ(sink.OnTypeChange(&d), ui::E_NOTIMPL);
  EXPECT_EQ(sink.OnOverwrite(&d, nullptr, response), ui::E_NOTIMPL);
  // The sink answers only for the Advanced button; any other identifier is left to the dialog.
  EXPECT_EQ(sink.OnButtonClicked(&d, 1200), ui::E_NOTIMPL);
}

TEST_F(Shell, AdvancedBeforeAnyOpenShowsNothing) {
  int shown = 0;
  // The first service names the last opened file, here none, and the second would show the
  // parameter page and counts its calls.
  TShellServices services{[] { return std::string(); }, [&](bl::TPelmoraIO&) {
                            ++shown;
                            return ui::prAccepted;
                          }};
  TMyFileDialogEvents sink(services);
  FakeDialog d;
  // S_OK although nothing was shown: the click was the sink's to handle, and having no file is not
  // an error.
  EXPECT_EQ(sink.OnButtonClicked(&d, AdvancedButtonID), ui::S_OK);
  EXPECT_EQ(shown, 0);
  // A last file that has gone since shows nothing either.
  TMyFileDialogEvents gone(TShellServices{[this] { return fDir.File("gone.png"); }, services.Previews});
  EXPECT_EQ(gone.OnButtonClicked(&d, AdvancedButtonID), ui::S_OK);
  EXPECT_EQ(shown, 0);
}

TEST_F(Shell, AdvancedErrorsStayInsideTheSink) {
  const std::string file = fDir.Write("x.png", 10);
  TMyFileDialogEvents sink(TShellServices{[file] { return file; }, [](bl::TPelmoraIO&) -> ui::TPreviewsResult {
                                            throw std::runtime_error("boom");
                                          }});
  FakeDialog d;
  // The exception must not leave the event handler, since the dialog that calls it expects a
  // result code. The click still counts as handled.
  EXPECT_EQ(sink.OnButtonClicked(&d, AdvancedButtonID), ui::S_OK);
}

// ---- Open

TEST_F(Shell, TwoChosenFilesAreListedNotLoaded) {
  fForm->SetLastFileName("/before.png");
  fOpen.Chosen = {"/x/a", "/x/b"};
  fForm->Open2Click();
  ASSERT_EQ(fMessages.size(), 1u);
  // Each path is followed by "\n\r", including the last one.
  EXPECT_EQ(fMessages[0], "/x/a\n\r/x/b\n\r");
  EXPECT_TRUE(fView->Io.Loads.empty());
  EXPECT_EQ(fForm->LastFileName(), "/before.png");
  EXPECT_EQ(fForm->windowTitle().toStdString(), "Using Tolvane");
}

TEST_F(Shell, OpenPreparesFormatParametersBeforeLoading) {
  // Icons and GIFs start at image 0, while other types keep the index. A black background is set
  // only for the type being opened. The mixed case in the names shows that the extension is
  // compared without regard to case.
  const struct {
    const char* Name;
    int32_t Index;
    bool IcoBlack, PngBlack;
  } cases[] = {
      {"PHOTO.ICO", 0, true, false},
      {"anim.gif", 0, false, false},
      {"pic.Png", 7, false, true},
      {"pic.bmp", 7, false, false},
  };
  fView->Io.Succeed = true;
  for (const auto& c : cases) {
    auto& p = fView->Io.Params();
    // The 7 and the 9s are put back for every case, so a value that was reset can be told from one
    // that was left alone.
    p.SetImageIndex(7);
    p.SetICO_Background(bl::TRGB{9, 9, 9});
    p.SetPNG_Background(bl::TRGB{9, 9, 9});
    const std::string file = fDir.Write(c.Name, 10);
    fOpen.Chosen = {file};
    fForm->Open2Click();
    ASSERT_FALSE(fView->Io.Loads.empty());
    EXPECT_EQ(fView->Io.Loads.back(), file);
    EXPECT_TRUE(fView->Io.CheckUnknown);
    // The view noted these values at the moment of the load, so they prove that the preparation
    // came first and not merely that it happened.
    EXPECT_EQ(fView->Io.IndexAtLoad, c.Index) << c.Name;
    EXPECT_EQ(fView->Io.IcoBackgroundAtLoad.r == 0 && fView->Io.IcoBackgroundAtLoad.b == 0, c.IcoBlack) << c.Name;
    EXPECT_EQ(fView->Io.PngBackgroundAtLoad.g == 0, c.PngBlack) << c.Name;
    EXPECT_EQ(fForm->windowTitle().toStdString(), "Using Tolvane- " + file);
    EXPECT_EQ(fForm->LastFileName(), file);
  }
}

TEST_F(Shell, AFailedLoadIsReportedAndKeepsNameCaptionPanelsAndPicture) {
  const std::string shown = fDir.File("shown.png");
  fForm->SetLastFileName(shown);
  fForm->setWindowTitle(QString::fromStdString("Using Tolvane- " + shown));
  auto& p = fView->Io.Params();
  // The parameters, caption and panels are set up as if a picture were on show, which gives the
  // failed loads something to spoil.
  p.SetFilename(shown);
  p.SetWidth(4);
  p.SetHeight(4);
  fForm->FillStatusPanels();
  const struct {
    std::string Name;
    std::string Reason;
  } cases[] = {
      {fDir.File("nothing.png"), "the file does not exist"},
      {fDir.Write("empty.png", 0), "the file is empty"},
      {fDir.Write("notes.png", 100, 'n'), "it is not a readable image"},
  };
  for (const auto& c : cases) {
    fErrors.clear();
    fOpen.Chosen = {c.Name};
    // Goes through the button, so the error ends in the exception hook and is recorded in fErrors.
    fForm->Open2->click();
    ASSERT_EQ(fErrors.size(), 1u) << c.Name;
    EXPECT_NE(fErrors[0].find("\"" + c.Name + "\""), std::string::npos) << fErrors[0];
    EXPECT_NE(fErrors[0].find(c.Reason), std::string::npos) << fErrors[0];
    EXPECT_EQ(fForm->LastFileName(), shown);
    EXPECT_EQ(fForm->windowTitle().toStdString(), "Using Tolvane- " + shown);
    EXPECT_EQ(Panel(1), "shown.png");
    EXPECT_EQ(Panel(2), "4 x 4 pixels");
    // The attempt may change the parameters on its way, so the old ones have to be in place again
    // afterwards.
    EXPECT_EQ(p.Filename(), shown);
    EXPECT_EQ(fView->Io.BLBitmap()->Width(), 4);  // the picture is back
  }
}

TEST_F(Shell, StatusPanels) {
  auto& p = fView->Io.Params();
  p.SetFilename("/home/ann/" + std::string(120, 'd') + "/last/" + std::string(100, 'n') + ".png");
  p.SetWidth(1024);
  p.SetHeight(768);
  p.SetSamplesPerPixel(3);
  p.SetBitsPerSample(8);
  fForm->FillStatusPanels();
  // A long folder is shortened in the middle: the start and the last folder stay, and the 120
  // letters between them become "...".
  EXPECT_EQ(Panel(0), "/home/.../last");
  EXPECT_EQ(Panel(1).substr(Panel(1).size() - 3), "...");
  // The name has 104 characters with its extension, so anything shorter shows that it was cut.
  EXPECT_LT(Panel(1).size(), 104u);
  EXPECT_EQ(Panel(2), "1,024 x 768 pixels");
  // The depth is samples times bits, 3 x 8 = 24. One sample of 16 bits therefore reads "RGB
  // 16-bit" below.
  EXPECT_EQ(Panel(3), "RGB 24-bit");
  p.SetFilename("/pics/cat.png");
  p.SetSamplesPerPixel(1);
  p.SetBitsPerSample(16);
  fForm->FillStatusPanels();
  EXPECT_EQ(Panel(0), "/pics");
  EXPECT_EQ(Panel(1), "cat.png");
  EXPECT_EQ(Panel(3), "RGB 16-bit");
}

TEST_F(Shell, LoadErrorsReachTheDefaultHandlerBeforeCaptionAndPanels) {
  const std::string file = fDir.Write("locked.png", 5);
  fView->Io.Throw = true;
  fOpen.Chosen = {file};
  fForm->Open2->click();
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_EQ(fErrors[0], "Cannot open file \"" + file + "\"");
  EXPECT_EQ(fForm->windowTitle().toStdString(), "Using Tolvane");
  // Still blank, because the panels are filled only after a load that succeeded.
  EXPECT_EQ(Panel(2), "");
  EXPECT_EQ(fForm->LastFileName(), "");  // it names the picture on show, and there is none
  EXPECT_EQ(fView->Io.BLBitmap()->Width(), 4);
}

// ---- Save As

TEST_F(Shell, SaveAsProposesPngAndTheLastName) {
  fForm->SetLastFileName("/pics/cat.bmp");
  fSave.Accept = false;
  fForm->SaveAs2Click();
  // PNG is proposed even though the last file was a BMP. The name keeps its old extension and
  // loses its folder.
  EXPECT_EQ(fForm->FileSaveDialog1.FileTypeIndex(), 7);
  EXPECT_EQ(fForm->FileSaveDialog1.FileName(), "cat.bmp");
}

TEST_F(Shell, SaveAsFollowsTheParameterDialog) {
  const struct {
    ui::TPreviewsResult Answer;
    bool Saved;
  } cases[] = {
      {ui::prAccepted, true},
      {ui::prCancelled, false},
      // No page for the type (a PCX, say): the confirmed save still happens.
      {ui::prNoPage, true},
      {ui::prNoImage, false},
  };
  for (const auto& c : cases) {
    // The cases share one form, so the saves and the caption are reset to keep an earlier success
    // from counting for a later case.
    fView->Io.Saves.clear();
    fPreviewAnswer = c.Answer;
    const std::string target = fDir.File("out.png");
    fSave.Chosen = {target};
    fForm->setWindowTitle("Using Tolvane");
    fForm->SaveAs2Click();
    // The page must work on the view's own IO object, since its parameters are the ones the save
    // uses.
    EXPECT_EQ(fPreviewIO, &fView->Io);
    EXPECT_EQ(fView->Io.Saves.size(), c.Saved ? 1u : 0u) << int(c.Answer);
    EXPECT_EQ(fForm->windowTitle().toStdString(), c.Saved ? "Using Tolvane- " + target : "Using Tolvane");
  }
}

TEST_F(Shell, TheParameterPageIsTheTargetsAndACancelKeepsTheCurrentType) {
  fView->Io.Params().SetFileType(3);  // a JPEG is on show
  // The cases build on one another, so their order matters. The type goes from 3 to 1 for the
  // TIFF; the PNG page sets 8 and the cancel brings 1 back; the PDF makes it 18, and the unknown
  // extension leaves that 18.
  const struct {
    const char* Name;
    ui::TPreviewsResult Answer;
    bl::TIOFileType Page, After;
  } cases[] = {
      {"r.tif", ui::prAccepted, 1, 1},
      {"r.PNG", ui::prCancelled, 8, 1},
      {"r.pdf", ui::prAccepted, 18, 18},
      // An extension no writer knows leaves the type as it is.
      {"r.xyz", ui::prNoPage, 18, 18},
  };
  for (const auto& c : cases) {
    fPreviewTypes.clear();
    fPreviewAnswer = c.Answer;
    fSave.Chosen = {fDir.File(c.Name)};
    fForm->SaveAs2Click();
    EXPECT_EQ(fPreviewTypes, std::vector<bl::TIOFileType>({c.Page})) << c.Name;
    EXPECT_EQ(fView->Io.Params().FileType(), c.After) << c.Name;
  }
}

TEST_F(Shell, SaveAsWithNothingOnShowSaysSoAndAsksForNoName) {
  fView->Io.BLBitmap()->FreeImage(true);
  fForm->SaveAs2->click();
  // The check comes before the dialog, so the user is not asked for a name that could not be used.
  EXPECT_EQ(fSave.Runs, 0);
  EXPECT_EQ(fPreviewCalls, 0);
  EXPECT_TRUE(fView->Io.Saves.empty());
  ASSERT_EQ(fMessages.size(), 1u);
  EXPECT_NE(fMessages[0].find("no image to save"), std::string::npos) << fMessages[0];
  // An empty view is reported as a message, not raised as an error.
  EXPECT_TRUE(fErrors.empty());
}

TEST_F(Shell, SaveErrorsReachTheDefaultHandlerAndLeaveTheCaption) {
  fView->Io.PassSaves = true;  // a folder that is not there cannot take a file
  fSave.Chosen = {fDir.File("absent/out.bmp")};
  fForm->SaveAs2->click();
  EXPECT_EQ(fErrors.size(), 1u);
  EXPECT_EQ(fForm->windowTitle().toStdString(), "Using Tolvane");
}

TEST_F(Shell, ASaveThatWritesNothingIsReportedAndChangesNothing) {
  // The current file, and an older one the user saves over.
  const std::string current = fDir.Write("current.png", 10);
  // The target already exists, so finding a file there after the save would not prove that
  // anything was written.
  const std::string target = fDir.Write("older.gif", 10);
  fForm->SetLastFileName(current);
  fForm->setWindowTitle(QString::fromStdString("Using Tolvane- " + current));
  fForm->StatusPanels[1]->setText("current.png");
  fView->Io.AbortSaves = true;
  fSave.Chosen = {target};
  fForm->SaveAs2->click();
  // The save was attempted, so the error stems from its outcome and not from an earlier refusal.
  EXPECT_EQ(fView->Io.Saves, std::vector<std::string>({target}));
  ASSERT_EQ(fErrors.size(), 1u);
  EXPECT_NE(fErrors[0].find("Cannot save file \"" + target + "\""), std::string::npos) << fErrors[0];
  EXPECT_EQ(fForm->windowTitle().toStdString(), "Using Tolvane- " + current);
  EXPECT_EQ(fForm->LastFileName(), current);
  EXPECT_EQ(Panel(1), "current.png");
}

// ---- Zoom, fit and alpha

TEST_F(Shell, ZoomComesBackOnceAsAWholeClampedPercentage) {
  const struct {
    double Zoom;
    int Expected;
  } cases[] = {{37.5, 38}, {36.5, 36}, {250.2, 250}, {1234.0, 500}};
  // Halves go to the even neighbour, so 37.5 gives 38 but 36.5 gives 36. Anything above 500, the
  // top of the track bar, becomes 500.
  for (const auto& c : cases) {
    fView->ZoomLog.clear();
    // The report moves the track bar, which in turn sets the rounded zoom on the view, and that
    // may report again. The chain ends because an unchanged value causes no further change.
    fView->SetZoom(c.Zoom);  // the view reports the change
    EXPECT_EQ(fForm->TrackBar1->value(), c.Expected) << c.Zoom;
    EXPECT_EQ(fView->Zoom(), c.Expected) << c.Zoom;
    EXPECT_EQ(fForm->LabelZoom1->text().toStdString(), std::to_string(c.Expected) + "%");
    EXPECT_LE(fView->ZoomLog.size(), 3u);  // the exchange stops
  }
}

TEST_F(Shell, TrackBarSetsTheZoom) {
  fForm->TrackBar1->setValue(250);
  EXPECT_EQ(fView->Zoom(), 250);
  EXPECT_EQ(fForm->LabelZoom1->text().toStdString(), "250%");
}

TEST_F(Shell, AutoFitEnlargesASmallImageAndTheTrackBarHoldsIt) {
  // Ten pixels fitted to the view would go beyond 500%, so the track bar's limit decides the
  // result.
  fView->ImageW = fView->ImageH = 10;
  fForm->AutoFit1->setChecked(true);
  // setChecked does not emit clicked, so the handler has to be called by hand.
  fForm->AutoFit1Click();
  EXPECT_TRUE(fView->Shrink);
  EXPECT_EQ(fView->Zoom(), 500);
  EXPECT_EQ(fForm->TrackBar1->value(), 500);
  EXPECT_EQ(fForm->LabelZoom1->text().toStdString(), "500%");
  // While the fit decides the zoom, the track bar and its labels are disabled.
  EXPECT_FALSE(fForm->TrackBar1->isEnabled());
  EXPECT_FALSE(fForm->Label1->isEnabled());
  EXPECT_FALSE(fForm->LabelZoom1->isEnabled());

  fForm->AutoFit1->setChecked(false);
  fForm->AutoFit1Click();
  EXPECT_FALSE(fView->Shrink);
  // Switching the fit off does not keep the fitted zoom: the view returns to 100% with its origin
  // at the top left corner.
  EXPECT_EQ(fView->Zoom(), 100);
  EXPECT_EQ(fForm->TrackBar1->value(), 100);
  EXPECT_EQ(fView->X, 0);
  EXPECT_EQ(fView->Y, 0);
  EXPECT_TRUE(fForm->TrackBar1->isEnabled());
  EXPECT_EQ(fForm->LabelZoom1->text().toStdString(), "100%");
}

TEST_F(Shell, AlphaBackgroundFollowsTheBitDepth) {
  auto& p = fView->Io.Params();
  // Four samples of 8 bits make 32 bits, which with the box checked gives the chessboard over the
  // button colour. Three samples with the box cleared give a plain window colour.
  p.SetSamplesPerPixel(4);
  p.SetBitsPerSample(8);
  fForm->AlphaChannel1->setChecked(true);
  fForm->AlphaChannel1Click();
  EXPECT_TRUE(fView->Alpha);
  EXPECT_EQ(fView->Bg, vcl::clBtnFace);
  EXPECT_EQ(fView->Style, ui::blbsChessboard);
  p.SetSamplesPerPixel(3);
  fForm->AlphaChannel1->setChecked(false);
  fForm->AlphaChannel1Click();
  EXPECT_FALSE(fView->Alpha);
  EXPECT_EQ(fView->Bg, vcl::clWindow);
  EXPECT_EQ(fView->Style, ui::blbsSolid);
  // One update for each of the two clicks.
  EXPECT_EQ(fView->Updates, 2);
}

}  // namespace
