/*
 * Tests how the load and save component ties together a bitmap, its parameters and a view, image
 * control or plain bitmap attached to it. The fixture registers a made-up format whose write
 * function notes what it receives and then runs a callback chosen by the test, so saves go through
 * the registry without a real encoder. A recording view keeps direct calls and posted messages in
 * order, which lets the tests compare work on the main thread with work on a worker. A derived
 * component replaces the load to show which page Seek asks for.
 */
#include "io/pelmora_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/initializer.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io_test_support.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/exceptions.h"
#include "../support/exceptions.h"

namespace {

using namespace bl;
using bltest::QueuedWork;
using bltest::ReadFile;
using bltest::RecordingView;
using bltest::TempDir;
using bltest::ViewEvent;
using testsupport::MessageOf;

// A format of a plug-in: type 4001, extension "tst", whose writer each
// test chooses.
constexpr TIOFileType kTestType = 4001;

// Each test gets its own registration of the test format, added after the static initialization
// and removed before the finalization.
class PelmoraIO : public ::testing::Test {
protected:
  void SetUp() override {
    RunStaticInitialization();
    auto info = std::make_unique<TBLFileFormatInfo>();
    info->FileType = kTestType;
    info->FullName = "Test Format";
    info->Extensions = "TST";
    // The function captures the fixture, so the format must be unregistered in TearDown, before
    // the fixture is destroyed.
    info->WriteFunction = [this](vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress) {
      ++fWrites;
      fWrittenBitmap = Bitmap;
      // The format is noted during the call, because the bitmap may be a converted copy that no
      // longer exists once the save returns.
      fWrittenFormat = Bitmap->PixelFormat();
      // With no callback set, the writer puts nothing into the stream, and a save then counts as
      // failed.
      if (fWriter) fWriter(Stream, Bitmap, Params, Progress);
    };
    AddFileFormat(std::move(info));
  }
  void TearDown() override {
    UnregisterFileFormat(kTestType);
    RunStaticFinalization();
  }

  // A component whose bitmap is a 4 x 3 picture of Format.
  static std::unique_ptr<TPelmoraIO> WithImage(TBLPixelFormat Format) {
    // The picture must not be empty, as saving an empty bitmap raises an exception before the
    // writer is reached.
    auto io = std::make_unique<TPelmoraIO>();
    io->BLBitmap()->Allocate(4, 3, Format, 0, 255);
    return io;
  }

  std::function<void(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec&)> fWriter;
  int fWrites = 0;
  // Kept only to compare addresses with the component's bitmap. It must not be followed after the
  // save, since it may point to a copy already gone.
  TBLBitmap* fWrittenBitmap = nullptr;
  TBLPixelFormat fWrittenFormat = blNull;
  TempDir fDir;
};

// ---- Construction and attachment -------------------------------------------------

TEST_F(PelmoraIO, NewComponentOwnsBitmapAndAttachedParameters) {
  TPelmoraIO io;
  ASSERT_NE(io.BLBitmap(), nullptr);
  // The parameters point back to their component and to its bitmap, so both links must be in place
  // as soon as it is constructed.
  EXPECT_EQ(io.Params().PelmoraIO(), &io);
  EXPECT_EQ(io.Params().BLBitmap(), io.BLBitmap());
  EXPECT_EQ(io.Params().DpiX(), 300);
  EXPECT_EQ(io.ProgressTask(), bltUnknown);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.DefaultDitherMethod(), blThreshold);
  EXPECT_EQ(io.GIFFrameCaching(), blfcAuto);
  // Setting the version has no effect: reading it back still gives the fixed text.
  io.SetPelmoraVersion("1.0");
  EXPECT_EQ(io.PelmoraVersion(), "14.2.1 Beta");
}

TEST_F(PelmoraIO, ViewLendsItsBitmapAndIsForgottenWhenItGoes) {
  TPelmoraIO io;
  auto view = std::make_unique<RecordingView>();
  io.SetAttachedPelmora(view.get());
  // The component works on the view's own bitmap, not on a copy, and registers exactly one change
  // callback with the view.
  EXPECT_EQ(io.BLBitmap(), view->fBitmap.get());
  EXPECT_EQ(view->fCallbacks, 1);

  // nil as bitmap while a view is attached leaves the view attached, with
  // its change callback dropped.
  io.SetAttachedBLBitmap(nullptr);
  EXPECT_EQ(io.AttachedPelmora(), view.get());
  EXPECT_EQ(io.BLBitmap(), view->fBitmap.get());
  EXPECT_EQ(view->fCallbacks, 0);

  // The background is the view's; writing reaches it only when asked to.
  EXPECT_EQ(io.Background(), 0x123456);
  // The first call leaves the view's colour alone, because writing through to it needs
  // SetChangeBackground(true). The second call passes the same colour and does reach the view.
  io.SetBackground(0x00FF00);
  EXPECT_EQ(view->fBackground, 0x123456);
  io.SetChangeBackground(true);
  io.SetBackground(0x00FF00);
  EXPECT_EQ(view->fBackground, 0x00FF00);

  // The change callback has already been dropped at this point, so the component must learn of the
  // view's end in another way. It then falls back to a bitmap of its own instead of keeping a
  // dangling pointer.
  view.reset();
  EXPECT_EQ(io.AttachedPelmora(), nullptr);
  ASSERT_NE(io.BLBitmap(), nullptr);
  io.BLBitmap()->Allocate(2, 2, bl24RGB, 0, 255);  // its own bitmap, usable
}

// A view with fMulti set is refused silently, and one without a bitmap raises an exception. Either
// way the component keeps its own bitmap and stays unattached.
TEST_F(PelmoraIO, ViewAttachmentRefusals) {
  TPelmoraIO io;
  TBLBitmap* own = io.BLBitmap();
  RecordingView multi;
  multi.fMulti = true;
  io.SetAttachedPelmora(&multi);
  EXPECT_EQ(io.AttachedPelmora(), nullptr);
  EXPECT_EQ(io.BLBitmap(), own);

  RecordingView empty;
  empty.fHasBitmap = false;
  EXPECT_EQ(MessageOf([&] { io.SetAttachedPelmora(&empty); }), "BLBitmap invalid!");
  EXPECT_EQ(io.BLBitmap(), own);
  EXPECT_EQ(io.AttachedPelmora(), nullptr);
}

TEST_F(PelmoraIO, DestroyingViewMessageDropsTheView) {
  TPelmoraIO io;
  RecordingView view;
  io.SetAttachedPelmora(&view);
  // Here the view still exists and only announces its end through the change callback. That alone
  // must make the component let go of the view and its bitmap.
  view.FireChange(blctDestroying);
  EXPECT_EQ(io.AttachedPelmora(), nullptr);
  EXPECT_NE(io.BLBitmap(), view.fBitmap.get());
}

// A 3 x 2 picture, one red pixel at (1, 0), saved as BMP into a stream.
// (5 is BMP.)
std::unique_ptr<vcl::TMemoryStream> SmallPicture() {
  // Returns the stream positioned after the saved data, so callers must set the position back to 0
  // before they load from it.
  TPelmoraIO io;
  io.BLBitmap()->Allocate(3, 2, bl24RGB, 0, 255);
  // TRGB is filled in the order blue, green, red, so {0, 0, 255} is red.
  io.BLBitmap()->SetPixels_bl24RGB(1, 0, TRGB{0, 0, 255});
  auto stream = std::make_unique<vcl::TMemoryStream>();
  io.SaveToStream(*stream, 5);
  EXPECT_FALSE(io.Aborting());
  return stream;
}

TEST_F(PelmoraIO, AnAttachedImageControlReceivesLoadsUntilItIsDestroyed) {
  auto picture = SmallPicture();
  TPelmoraIO io;
  auto image = std::make_unique<vcl::TImage>();
  io.SetAttachedTImage(image.get());
  EXPECT_EQ(io.AttachedTImage(), image.get());
  picture->SetPosition(0);
  ASSERT_TRUE(io.LoadFromStream(*picture, 5));
  // The load has to reach the bitmap that the control displays, and Bitmap() must return that same
  // object.
  vcl::TBitmap* shown = image->Picture()->Bitmap();
  ASSERT_EQ(shown->Width(), 3);
  ASSERT_EQ(shown->Height(), 2);
  EXPECT_EQ(io.Bitmap(), shown);
  const auto* top = static_cast<const uint8_t*>(shown->ScanLine(0));
  // BitCount() / 8 bytes skip pixel 0, and 2 more skip blue and green. At 24 bits this is index 3
  // + 2 = 5, and at 32 bits 4 + 2 = 6.
  EXPECT_EQ(top[io.BLBitmap()->BitCount() / 8 + 2], 255);  // red of (1, 0)

  // nil as bitmap while the control is attached changes nothing.
  io.SetAttachedBLBitmap(nullptr);
  EXPECT_EQ(io.AttachedTImage(), image.get());

  // The control takes its picture with it. The component must forget both and go on with an empty
  // bitmap of its own, into which the next load can write.
  image.reset();
  EXPECT_EQ(io.AttachedTImage(), nullptr);
  EXPECT_EQ(io.AttachedBitmap(), nullptr);
  ASSERT_NE(io.BLBitmap(), nullptr);
  EXPECT_EQ(io.BLBitmap()->Width(), 0);  // nothing shows the freed picture
  picture->SetPosition(0);
  ASSERT_TRUE(io.LoadFromStream(*picture, 5));  // into a bitmap of its own
  EXPECT_EQ(io.BLBitmap()->GetPixels_bl24RGB(1, 0).r, 255);
}

// Only one of view, image control and borrowed bitmap is bound at a time here. Attaching the next
// one also has to remove the callback from a view that is left, as the counts of 1 and 0 show.
TEST_F(PelmoraIO, BindingsReplaceEachOther) {
  TPelmoraIO io;
  vcl::TImage image;
  RecordingView view;
  io.SetAttachedTImage(&image);
  io.SetAttachedPelmora(&view);  // the view takes over, the control is forgotten
  EXPECT_EQ(io.AttachedTImage(), nullptr);
  EXPECT_EQ(io.BLBitmap(), view.fBitmap.get());
  EXPECT_EQ(view.fCallbacks, 1);

  io.SetAttachedTImage(&image);  // and back
  EXPECT_EQ(io.AttachedPelmora(), nullptr);
  EXPECT_EQ(view.fCallbacks, 0);
  EXPECT_NE(io.BLBitmap(), view.fBitmap.get());

  TBLBitmap borrowed(2, 2, bl8g, 0, 255);
  io.SetAttachedBLBitmap(&borrowed);
  EXPECT_EQ(io.AttachedTImage(), nullptr);
  EXPECT_EQ(io.BLBitmap(), &borrowed);

  // nil as image frees the pixels of the bound bitmap.
  io.SetAttachedTImage(&image);
  io.BLBitmap()->Allocate(4, 4, bl24RGB, 0, 255);
  // The control's bitmap is emptied along with the attachment, while the bitmap borrowed earlier
  // is no longer bound and keeps its width of 2.
  io.SetAttachedTImage(nullptr);
  EXPECT_EQ(io.AttachedTImage(), nullptr);
  EXPECT_EQ(io.BLBitmap()->Width(), 0);
  EXPECT_EQ(borrowed.Width(), 2);
}

// While a run-time bitmap is bound beside a view, it follows the view's
// new picture.
TEST_F(PelmoraIO, ARunTimeBitmapFollowsTheViewsPicture) {
  TPelmoraIO io;
  RecordingView view;
  io.SetAttachedPelmora(&view);
  vcl::TBitmap shown;
  // Unlike attaching an image control, binding a run-time bitmap leaves the view attached, so both
  // are in use together.
  io.SetBitmap(&shown);
  EXPECT_EQ(io.Bitmap(), &shown);
  // This replaces the view's bitmap without telling the component. It hears of the new picture
  // only through the change fired below, which must also resize and fill the run-time bitmap.
  view.fBitmap = std::make_unique<TBLBitmap>(5, 4, bl24RGB, 0, 255);
  view.fBitmap->SetPixels_bl24RGB(0, 0, TRGB{0, 255, 0});
  view.FireChange(blctGeneral);
  ASSERT_EQ(shown.Width(), 5);
  ASSERT_EQ(shown.Height(), 4);
  const auto* top = static_cast<const uint8_t*>(shown.ScanLine(0));
  // The row starts with blue, green, red, so byte 1 is the green of the first pixel at 24 as well
  // as at 32 bits.
  EXPECT_EQ(top[1], 255);  // green of (0, 0)
}

TEST_F(PelmoraIO, BorrowedBitmapStaysTheCallers) {
  auto bitmap = std::make_unique<TBLBitmap>(5, 5, bl8g, 0, 255);
  {
    // The component is destroyed at the end of this block while the bitmap lives on, which would
    // expose a component that frees what it was lent.
    auto io = TPelmoraIO::CreateFromBitmap(bitmap.get());
    EXPECT_EQ(io->BLBitmap(), bitmap.get());
    EXPECT_EQ(io->Params().BLBitmap(), bitmap.get());
  }
  EXPECT_EQ(bitmap->Width(), 5);  // not freed with the component
}

// The parameters are the attached bitmap's own while it has them enabled,
// owned or borrowed; otherwise the component's.
TEST_F(PelmoraIO, ParamsAreTheBitmapsOwnWhileItHasThem) {
  TBLBitmap bitmap(4, 4, bl24RGB, 0, 255);
  auto io = TPelmoraIO::CreateFromBitmap(&bitmap);
  // Taken before the bitmap's parameters are enabled, so this is the component's own set, used
  // below to see that it stays untouched and comes back later.
  TIOParams* own = &io->Params();
  EXPECT_FALSE(bitmap.ParamsEnabled());
  bitmap.SetParamsEnabled(true);
  ASSERT_EQ(&io->Params(), &bitmap.Params());
  io->Params().SetWidth(31);
  // This setter on the component must also end up in the parameters now in force, and so must
  // AssignParams further down.
  io->SetNativePixelFormat(true);
  EXPECT_EQ(bitmap.Params().Width(), 31);
  EXPECT_TRUE(bitmap.Params().NativePixelFormat());
  EXPECT_NE(own->Width(), 31);
  EXPECT_FALSE(own->NativePixelFormat());
  TIOParams source;
  source.SetHeight(17);
  io->AssignParams(&source);
  EXPECT_EQ(bitmap.Params().Height(), 17);

  // The choice follows the bitmap's flag at each call: switching it off brings back the
  // component's own object, not a copy.
  bitmap.SetParamsEnabled(false);
  EXPECT_EQ(&io->Params(), own);

  TPelmoraIO owning;
  owning.BLBitmap()->SetParamsEnabled(true);
  EXPECT_EQ(&owning.Params(), &owning.BLBitmap()->Params());
}

TEST_F(PelmoraIO, AssignParamsTakesComponentsAndParametersOnly) {
  TPelmoraIO source, target;
  source.Params().SetWidth(77);
  target.AssignParams(&source);
  EXPECT_EQ(target.Params().Width(), 77);
  TIOParams params;
  params.SetWidth(88);
  target.AssignParams(&params);
  EXPECT_EQ(target.Params().Width(), 88);
  TBLBitmap other;
  // A bitmap is neither a component nor a parameter set, so it is ignored without an exception and
  // the width stays at 88.
  target.AssignParams(&other);
  EXPECT_EQ(target.Params().Width(), 88);
}

// ---- Work phases and what the view hears -------------------------------------

TEST_F(PelmoraIO, StartWorkRecordsTheTaskAndRefusesAfterTypes) {
  TPelmoraIO io;
  const std::pair<TBLIOWorkType, TBLTask> before[] = {
      {blftBeforeLoad, bltLoading}, {blftBeforeSave, bltSaving},
      {blftBeforeAcquire, bltAcquisition}, {blftBeforeOther, bltOtherIO}};
  for (auto [type, task] : before) {
    io.StartWork(type);
    EXPECT_EQ(io.ProgressTask(), task) << int(type);
    // The cast relies on each After value directly following its Before value in the enumeration.
    // Finishing the work resets the task, so the next round starts from bltUnknown.
    io.FinishWork(static_cast<TBLIOWorkType>(type + 1));
    EXPECT_EQ(io.ProgressTask(), bltUnknown);
  }
  // StartWork accepts only phases that begin some work. An After value or blftAborted raises the
  // numbered error instead of recording a task.
  for (TBLIOWorkType type : {blftAfterLoad, blftAfterSave, blftAfterOther, blftAborted})
    EXPECT_EQ(MessageOf([&] { io.StartWork(type); }), "Unexpected Error (#11021)") << int(type);
}

TEST_F(PelmoraIO, OnTheMainThreadTheViewIsCalledDirectly) {
  auto io = WithImage(bl24RGB);
  RecordingView view;
  io->SetAttachedPelmora(&view);
  std::vector<std::string> events;
  io->SetOnProgress([&](vcl::TObject*, int32_t p) { events.push_back("progress " + std::to_string(p)); });
  io->SetOnFinishWork([&](vcl::TObject*) { events.push_back("finish"); });

  io->StartWork(blftBeforeLoad);
  // The 40 reaches the progress event. FinishWork then adds a final 100 before the finish event,
  // although nobody reported it here.
  io->DoProgress(io.get(), 40);
  io->FinishWork(blftAfterLoad);
  io->Update();

  // Update produces both an update and a change, in this order. On the main thread these are
  // direct calls, so no post may be recorded.
  EXPECT_THAT(view.Events(), ::testing::ElementsAre(ViewEvent{"work", 0, blftBeforeLoad}, ViewEvent{"work", 0, blftAfterLoad},
                                                    ViewEvent{"update", 0, 0}, ViewEvent{"change", 0, 0}));
  EXPECT_THAT(events, ::testing::ElementsAre("progress 40", "progress 100", "finish"));
  EXPECT_TRUE(view.Posts().empty());
}

TEST_F(PelmoraIO, AWorkerPostsToTheViewInsteadOfCallingIt) {
  auto io = WithImage(bl24RGB);
  RecordingView view;
  io->SetAttachedPelmora(&view);
  int mainThreadCalls = 0;
  io->SetOnProgress([&](vcl::TObject*, int32_t) { ++mainThreadCalls; });
  io->SetOnFinishWork([&](vcl::TObject*) { ++mainThreadCalls; });
  // This progress report is made inside the writer, so it belongs between the messages for the
  // start and the end of the save.
  fWriter = [](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec& Progress) {
    DoProgress(Progress, 50);
    Stream.WriteBuffer("data", 4);
  };
  const std::string name = fDir.File("out.tst");

  // Both calls run as a queued job of the component, off the main thread, where the view must not
  // be called directly.
  QueuedWork::Run(*io, [&] {
    io->SaveToFile(name, 0);
    io->Update();
  });

  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(ReadFile(name), "data");
  // The two handlers must not run on the worker. Their news travels as BLM_IOPROGRESS and
  // BLM_IOFINISHWORK messages to the view instead.
  EXPECT_EQ(mainThreadCalls, 0);
  EXPECT_THAT(view.Posts(), ::testing::ElementsAre(ViewEvent{"post", BLM_IOWORK, blftBeforeSave},
                                                   ViewEvent{"post", BLM_IOPROGRESS, 50},
                                                   ViewEvent{"post", BLM_IOWORK, blftAfterSave},
                                                   ViewEvent{"post", BLM_IOPROGRESS, 100},
                                                   ViewEvent{"post", BLM_IOFINISHWORK, 0},
                                                   ViewEvent{"post", BLM_IOUPDATE, 0}));
  // Apart from making sure the window exists, the worker only posts.
  for (const ViewEvent& e : view.Events()) EXPECT_TRUE(e.Kind == "post" || e.Kind == "handle") << e;
  EXPECT_EQ(io->ThreadsCount(), 0);
}

TEST_F(PelmoraIO, AViewWithoutParentHearsNothing) {
  auto io = WithImage(bl24RGB);
  // The false builds a view without a parent, which has no window that could take messages.
  RecordingView view(false);
  io->SetAttachedPelmora(&view);
  int progress = 0;
  io->SetOnProgress([&](vcl::TObject*, int32_t) { ++progress; });
  QueuedWork::Run(*io, [&] {
    io->StartWork(blftBeforeOther);
    io->FinishWork(blftAfterOther);
  });
  EXPECT_TRUE(view.Events().empty());
  // Without a window to post to, the event is called from the worker.
  EXPECT_EQ(progress, 1);
}

TEST_F(PelmoraIO, WaitThreadsWithAbortSetsAbortingEvenWithAnEmptyQueue) {
  TPelmoraIO io;
  io.WaitThreads(false);
  EXPECT_FALSE(io.Aborting());
  // Asking for an abort sets the flag even though there is no thread to stop. Code that goes on
  // using the component has to expect Aborting to be true.
  io.WaitThreads(true);
  EXPECT_TRUE(io.Aborting());
}

// ---- The checks before an operation --------------------------------------------

TEST_F(PelmoraIO, SyncAttachedViewRefusesMissingBitmaps) {
  TPelmoraIO io;
  // The argument tells whether the bitmap must have content. A save needs pixels, so an empty
  // bitmap is refused, whereas a load may start from one.
  EXPECT_EQ(MessageOf([&] { io.SyncAttachedView(true); }), "Bitmap is not valid");  // empty, for a save
  EXPECT_EQ(MessageOf([&] { io.SyncAttachedView(false); }), "(no exception)");
  // With neither a view nor a control attached, nil leaves the component without a bitmap, so now
  // even the check for a load fails.
  io.SetAttachedBLBitmap(nullptr);
  EXPECT_EQ(MessageOf([&] { io.SyncAttachedView(false); }), "Bitmap is not valid");

  RecordingView view;
  io.SetAttachedPelmora(&view);
  // The bitmap is taken away only after attaching, because a view without one would have been
  // refused at that point.
  view.fHasBitmap = false;
  EXPECT_EQ(MessageOf([&] { io.SyncAttachedView(false); }), "Active layer does not contain a bitmap");
}

// ---- Extension table ---------------------------------------------------------

TEST_F(PelmoraIO, ExtensionToFileTypeTable) {
  struct Case {
    const char* name;
    bool video, registry;
    TIOFileType type;
  };
  // Each row gives a name, the two flags and the expected type. Case does not matter in the
  // extension. AVI needs the video flag, and the test format needs the registry flag. In
  // "dir.png/file" the dot belongs to the directory, so the name has no extension.
  const Case cases[] = {
      {"photo.JPG", false, false, 3},    {"a.jfif", false, false, 3},    {"a.jp2", false, false, 13},
      {"a.J2C", false, false, 14},       {"a.pcx", false, false, 4},     {"a.dcx", false, false, 19},
      {"a.gif", false, false, 2},        {"a.g3n", false, false, 1},     {"a.png", false, false, 8},
      {"a.rle", false, false, 5},        {"a.vst", false, false, 11},    {"a.pgm", false, false, 12},
      {"a.ico", false, false, 6},        {"a.wbmp", false, false, 16},   {"a.eps", false, false, 17},
      {"a.psb", false, false, 24},       {"a.jxr", false, false, 29},    {"a.dds", false, false, 32},
      {"a.avifs", false, false, 33},     {"a.rar", false, false, 8292},  {"a.webp", false, false, 34},
      {"a.v2", false, false, 28},        {"a.all", false, false, 27},    {"a.lyr", false, false, 26},
      {"a.cur", false, false, 7},        {"a.emf", false, false, 10},    {"a.wmf", false, false, 9},
      {"a.blv", false, false, 25},       {"a.svg", false, false, 31},    {"a.NEF", false, false, 20},
      {"a.srw", false, false, 20},       {"a.avi", false, false, 0},     {"a.avi", true, false, 15},
      {"noext", true, true, 0},          {"a.tst", false, false, 0},     {"a.tst", false, true, kTestType},
      {"dir.png/file", false, true, 0},  {"a.mp4", true, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TPelmoraIO::ExtensionToFileType(c.name, c.video, c.registry), c.type)
        << c.name << " video " << c.video << " registry " << c.registry;
}

TEST_F(PelmoraIO, ExtensionToFileTypeAsksTheWICListFirstAndThePDFEngine) {
  // Extensions in this list win over the built-in table: ".jpg" now gives 99 instead of 3, while
  // ".jpeg", which is not listed, still gives 3.
  BLGlobalSettings()->SetWICFileTypes("*.jpg;*.xyz");
  EXPECT_EQ(TPelmoraIO::ExtensionToFileType("photo.JPG", false, false), 99);
  EXPECT_EQ(TPelmoraIO::ExtensionToFileType("a.xyz", false, false), 99);
  EXPECT_EQ(TPelmoraIO::ExtensionToFileType("a.jpeg", false, false), 3);
  // Without the PDF engine PDF names have no type here.
  pdf::SetPDFEngineAvailableOverride(false);
  const bool none = BLGlobalSettings()->ActivePDFEngine(true) == blenNone;
  const TIOFileType type = TPelmoraIO::ExtensionToFileType("a.pdf", false, true);
  // Both answers are stored before the override is lifted, so the checks that follow run with the
  // normal engine state restored.
  pdf::SetPDFEngineAvailableOverride(std::nullopt);
  EXPECT_TRUE(none);
  EXPECT_EQ(type, 0);
}

TEST_F(PelmoraIO, ExtensionToFileTypeDiffersFromTheRegistryLookUp) {
  // The registry knows video containers the dispatcher's table does not,
  // and the dispatcher knows AVI, which has no row.
  EXPECT_EQ(FileTypeOfExtension("mpg"), 23);
  // Both flags are on, so the result of 0 is not caused by leaving out the video types or the
  // registry.
  EXPECT_EQ(TPelmoraIO::ExtensionToFileType("a.mpg", true, true), 0);
  EXPECT_EQ(FileTypeOfExtension("avi"), 0);
  EXPECT_EQ(TPelmoraIO::ExtensionToFileType("a.avi", true, true), 15);
}

// ---- Saving ------------------------------------------------------------------

TEST_F(PelmoraIO, SaveToFileWithAnEmptyNameDoesNothing) {
  TPelmoraIO io;  // empty bitmap: any real save would raise
  // Cleared first, so that the check below shows that the call did not touch the flag.
  io.SetAborting(false);
  EXPECT_NO_THROW(io.SaveToFile("", 0));
  EXPECT_FALSE(io.Aborting());
}

TEST_F(PelmoraIO, SaveOfAnEmptyBitmapRaises) {
  TPelmoraIO io;
  EXPECT_EQ(MessageOf([&] { io.SaveToFile(fDir.File("a.tst"), 0); }), "Bitmap is not valid");
  // The refusal must come before any file is created.
  EXPECT_EQ(fDir.Count(), 0u);
}

TEST_F(PelmoraIO, RegistrySaveWritesThroughTheRowAndPairsTheWork) {
  auto io = WithImage(bl24RGB);
  std::vector<std::string> phases;
  // Notes the task at the moment of the finish event, which must still be the saving task. It is
  // reset to bltUnknown only after the handler has run.
  io->SetOnFinishWork([&](vcl::TObject*) { phases.push_back("finish " + std::to_string(io->ProgressTask())); });
  fWriter = [&](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec&) {
    phases.push_back("write " + std::to_string(io->ProgressTask()));
    Stream.WriteBuffer("hello", 5);
  };
  const std::string name = fDir.File("out.tst");
  io->SaveToFile(name, 0);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(ReadFile(name), "hello");
  EXPECT_EQ(io->Params().Filename(), name);
  // The save was called with type 0, so this type was found from the extension through the
  // registry and then stored in the parameters.
  EXPECT_EQ(io->Params().FileType(), kTestType);
  EXPECT_EQ(fWrittenBitmap, io->BLBitmap());  // bl24RGB goes as it is
  EXPECT_THAT(phases, ::testing::ElementsAre("write " + std::to_string(bltSaving), "finish " + std::to_string(bltSaving)));
  EXPECT_EQ(io->ProgressTask(), bltUnknown);
}

TEST_F(PelmoraIO, RegistrySaveThatWritesNothingLeavesNoFile) {
  auto io = WithImage(bl24RGB);
  const std::string name = fDir.File("empty.tst");
  io->SaveToFile(name, 0);
  // The writer did run, once. An empty result still counts as a failure, and no empty file may
  // remain in the directory.
  EXPECT_EQ(fWrites, 1);
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(fDir.Count(), 0u);
}

TEST_F(PelmoraIO, FailedRegistrySaveKeepsTheOldFileAndASuccessfulOneReplacesIt) {
  auto io = WithImage(bl24RGB);
  const std::string name = fDir.Write("keep.tst", "old contents");
  fWriter = [](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec& Progress) {
    // The writer leaves partial data and then reports an abort through the shared flag, without an
    // exception.
    Stream.WriteBuffer("partial", 7);
    *Progress.Aborting = true;
  };
  io->SaveToFile(name, 0);
  EXPECT_TRUE(io->Aborting());
  // The old contents survive only if the data does not go straight into the target. The count of 1
  // shows that no partial file was left beside it.
  EXPECT_EQ(ReadFile(name), "old contents");
  EXPECT_EQ(fDir.Count(), 1u);

  fWriter = [](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec&) { Stream.WriteBuffer("new", 3); };
  // The second save on the same component must clear the Aborting flag left by the first, or it
  // would be taken for a failure too.
  io->SaveToFile(name, 0);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(ReadFile(name), "new");
  EXPECT_EQ(fDir.Count(), 1u);
}

TEST_F(PelmoraIO, WriterExceptionPassesAfterFinishWorkAndLeavesNoFile) {
  auto io = WithImage(bl24RGB);
  int finishes = 0;
  io->SetOnFinishWork([&](vcl::TObject*) { ++finishes; });
  fWriter = [](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec&) {
    Stream.WriteBuffer("xx", 2);
    throw vcl::EWriteError("disk full");
  };
  // The writer's exception must reach the caller with its type intact, but only after the finish
  // event has fired once, the task has been reset and the partial output has been removed.
  EXPECT_THROW(io->SaveToFile(fDir.File("x.tst"), 0), vcl::EWriteError);
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(io->ProgressTask(), bltUnknown);
  EXPECT_EQ(fDir.Count(), 0u);
}

TEST_F(PelmoraIO, RegistrySaveWithoutWriterSetsAbortingAndCreatesNothing) {
  auto io = WithImage(bl24RGB);
  // Starting from false makes sure that the true checked below was set by this save.
  io->SetAborting(false);
  io->SaveToFile(fDir.File("pointer.cur"), 0);  // cursors are read, never written
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(fDir.Count(), 0u);
}

TEST_F(PelmoraIO, VectorObjectSavesThatWriteNothingReportFailure) {
  auto io = WithImage(bl24RGB);
  fWriter = [](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec&) { Stream.WriteBuffer("ok", 2); };
  for (const char* name : {"drawing.blv", "drawing.all"}) {
    // A successful save comes first in each round, so a flag left over from the round before
    // cannot hide a save that fails to set it.
    io->SaveToFile(fDir.File("ok.tst"), 0);
    ASSERT_FALSE(io->Aborting());  // a success just before
    io->SaveToFile(fDir.File(name), 0);
    EXPECT_TRUE(io->Aborting()) << name;
  }
  // Only ok.tst exists, written in both rounds. The two failed saves created nothing.
  EXPECT_EQ(fDir.Count(), 1u);
}

TEST_F(PelmoraIO, RegistrySaveNeverConvertsTheCallersBitmap) {
  struct Case {
    TBLPixelFormat format;
    bool alpha;
  };
  // The three formats stand for fewer bits than 24, an additional alpha channel, and more bits per
  // colour. In each case the writer must be given 24-bit RGB.
  for (const Case c : {Case{bl8g, false}, Case{bl32RGB, true}, Case{bl48RGB, false}}) {
    auto io = WithImage(c.format);
    TBLBitmap& bitmap = *io->BLBitmap();
    // Fills row 1 with a known byte, which is read back after the save to prove that the caller's
    // pixels were not altered.
    std::memset(bitmap.GetScanline(1), 0x5A, static_cast<size_t>(bitmap.RowLen()));
    // The alpha channel uses one byte per pixel, so 4 bytes cover the first row of the
    // 4-pixel-wide picture.
    if (c.alpha) std::memset(bitmap.AlphaChannel()->GetScanline(0), 7, 4);
    // The fixture is shared by all rounds, so the counter is reset to make sure that the writer
    // ran for this format.
    fWrites = 0;
    fWriter = [](vcl::TStream& Stream, TBLBitmap*, TIOParams&, TProgressRec&) { Stream.WriteBuffer("px", 2); };

    io->SaveToFile(fDir.File("deep.tst"), 0);

    EXPECT_EQ(bitmap.PixelFormat(), c.format);
    EXPECT_EQ(static_cast<uint8_t*>(bitmap.GetScanline(1))[0], 0x5A);
    if (c.alpha) {
      ASSERT_NE(bitmap.AlphaChannelOpt(), nullptr);
      EXPECT_EQ(static_cast<uint8_t*>(bitmap.AlphaChannelOpt()->GetScanline(0))[0], 7);
    }
    // The writer saw a converted copy, never the caller's bitmap.
    EXPECT_GT(fWrites, 0);
    EXPECT_FALSE(io->Aborting());
    // Only the addresses are compared. The format was noted while the writer ran, when the copy
    // still existed.
    EXPECT_NE(fWrittenBitmap, &bitmap);
    EXPECT_EQ(fWrittenFormat, bl24RGB);
    EXPECT_EQ(io->ProgressTask(), bltUnknown);
  }
}

// ---- Loading roads not built yet and Seek ------------------------------------

TEST_F(PelmoraIO, LoadOfAFileNoReaderTakesFailsAndPairsItsWork) {
  TPelmoraIO io;
  RecordingView view;
  io.SetAttachedPelmora(&view);
  // The file has the BMP signature but nothing after it, so it fails by content as well as with
  // the type named outright.
  const std::string name = fDir.Write("a.bmp", "BM");
  EXPECT_FALSE(io.LoadFromFile(name, true));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.LoadFromFile(name, TIOFileType(5)));
  // A null buffer and a resource that cannot be found are refused before any work starts, so
  // neither adds an event to the view's list.
  EXPECT_FALSE(io.LoadFromBuffer(nullptr, 10, 0));
  EXPECT_FALSE(io.LoadFromResource("/bin/true", "RCDATA", "IMG", 0));
  // A failed load still ends its work and refreshes the view before the closing phase. The exact
  // comparison with two such groups covers the two file loads and proves the silence of the other
  // two calls.
  const ViewEvent load[] = {{"work", 0, blftBeforeLoad}, {"update", 0, 0}, {"change", 0, 0}, {"work", 0, blftAfterLoad}};
  std::vector<ViewEvent> twice(std::begin(load), std::end(load));
  twice.insert(twice.end(), std::begin(load), std::end(load));
  EXPECT_EQ(view.Events(), twice);
}

// Seek loads through the overridable LoadFromFile.
class SeekingIO : public TPelmoraIO {
public:
  // Notes the page set in the parameters at the time of the call, since Seek passes its target
  // there and not as an argument. Seeking() must be true for as long as the load lasts.
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown) override {
    loads.push_back({FileName, Params().ImageIndex()});
    EXPECT_TRUE(bCheckUnknown);
    EXPECT_TRUE(Seeking());
    return succeed;
  }
  // Overriding one overload would hide the other for calls through this class, so it is passed on
  // to the base.
  bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat) override {
    return TPelmoraIO::LoadFromFile(FileName, FileFormat);
  }
  std::vector<std::pair<std::string, int32_t>> loads;
  // Set to false, it makes the load report failure, to which Seek must answer with -1.
  bool succeed = true;
};

TEST_F(PelmoraIO, SeekComputesTheTargetPage) {
  struct Case {
    TBLIOSeekDestination dest;
    int32_t index, count, expected;
  };
  // The target is kept within the pages: Prior from 0 stays at 0, and Last of 5 gives 5 - 1 = 4.
  // With a count of 0 Last would give -1, which has to become 0.
  const Case cases[] = {
      {blioSeekFirst, 2, 5, 0}, {blioSeekPrior, 2, 5, 1}, {blioSeekPrior, 0, 5, 0}, {blioSeekNext, 2, 5, 3},
      {blioSeekLast, 2, 5, 4},
      // An unknown page count gives page 0, never -1.
      {blioSeekNext, 0, 0, 0}, {blioSeekLast, 0, 0, 0}, {blioSeekLast, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SeekingIO io;
    io.Params().SetImageIndex(c.index);
    io.Params().SetImageCount(c.count);
    EXPECT_EQ(io.Seek(c.dest, "multi.tif"), c.expected) << int(c.dest) << " " << c.index << "/" << c.count;
    // With a name given, the load takes place even when the page does not change, as with Prior
    // from page 0.
    ASSERT_EQ(io.loads.size(), 1u);
    EXPECT_EQ(io.loads[0].first, "multi.tif");
    EXPECT_EQ(io.loads[0].second, c.expected);
    EXPECT_FALSE(io.Seeking());
  }
}

TEST_F(PelmoraIO, SeekOnTheLastPageWithoutANameLoadsNothing) {
  SeekingIO io;
  io.Params().SetFilename("multi.tif");
  io.Params().SetImageIndex(4);
  io.Params().SetImageCount(5);
  // Page 4 is the last of 5, so Next stays there. Without a name this means that there is nothing
  // to do, and the current page is returned without a load.
  EXPECT_EQ(io.Seek(blioSeekNext, ""), 4);
  EXPECT_TRUE(io.loads.empty());
  // Once the page does change, the empty name is replaced by the file name kept in the parameters.
  EXPECT_EQ(io.Seek(blioSeekPrior, ""), 3);
  ASSERT_EQ(io.loads.size(), 1u);
  EXPECT_EQ(io.loads[0].first, "multi.tif");
  io.succeed = false;
  EXPECT_EQ(io.Seek(blioSeekFirst, ""), -1);
}

TEST_F(PelmoraIO, SeekAsksTheViewsSeekEvent) {
  SeekingIO io;
  RecordingView view;
  io.SetAttachedPelmora(&view);
  view.fSeek = [](vcl::TObject*, TBLIOSeekDestination, int32_t& Index, const std::string& Name) {
    EXPECT_EQ(Name, "multi.tif");
    // The handler changes the index through its reference. Seek must load and return this page 2
    // rather than the 0 it worked out for blioSeekFirst.
    Index = 2;
  };
  io.Params().SetImageCount(5);
  EXPECT_EQ(io.Seek(blioSeekFirst, "multi.tif"), 2);
  ASSERT_EQ(io.loads.size(), 1u);
  EXPECT_EQ(io.loads[0].second, 2);
}

// ---- Names ---------------------------------------------------------------------

TEST_F(PelmoraIO, FrameNames) {
  // A real file whose name looks like a frame name. It must win over the split, or it could never
  // be opened.
  const std::string existing = fDir.Write("odd::7", "x");
  struct Case {
    std::string name;
    bool split;
    std::string file;
    int32_t index;
  };
  // A split needs a file part before "::" and nothing but digits after it. Leading zeros are
  // accepted, so "0012" gives 12. The ten digits of 1234567890 are refused although the value
  // would fit into int32_t.
  const Case cases[] = {
      {"/d/a.tif::3", true, "/d/a.tif", 3},
      {"/d/a.tif::0012", true, "/d/a.tif", 12},
      {existing, false, existing, -1},  // the whole name is a file
      {"/d/a.tif::x1", false, "/d/a.tif::x1", -1},
      {"/d/a.tif::", false, "/d/a.tif::", -1},
      {"/d/a.tif::-1", false, "/d/a.tif::-1", -1},
      {"/d/a.tif::1234567890", false, "/d/a.tif::1234567890", -1},
      {"::5", false, "::5", -1},
  };
  for (const Case& c : cases) {
    std::string file;
    // Starts at a value that no case expects, so a refusal that forgets to set the index to -1 is
    // noticed.
    int32_t index = 99;
    EXPECT_EQ(SplitFrameName(c.name, file, index), c.split) << c.name;
    EXPECT_EQ(file, c.file) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
}

TEST_F(PelmoraIO, ArchiveEntryNames) {
  // The capital extension checks that case does not matter. The two bytes are no readable archive,
  // so the decision must rest on the name and on the file's existence, not on its entries.
  const std::string archive = fDir.Write("pack.ZIP", "PK");
  EXPECT_EQ(ArchiveFileOfName(archive + "/dir/b.png"), archive);
  EXPECT_TRUE(IsArchiveEntryName(archive + "/b.png"));
  EXPECT_FALSE(IsArchiveEntryName(archive));        // the archive itself
  EXPECT_FALSE(IsArchiveEntryName(archive + "/"));  // no entry
  // The part before the entry must be an existing file, so the same kind of name under a missing
  // archive does not count.
  EXPECT_FALSE(IsArchiveEntryName(fDir.File("missing.zip/b.png")));
  EXPECT_FALSE(IsArchiveEntryName(fDir.File("pack.zipper/b.png")));
}

}  // namespace
