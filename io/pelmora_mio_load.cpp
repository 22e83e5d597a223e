// Loading every frame of a file or stream into the container: the common
// loop (TIFF, icons, cursors, DCX), GIF with composition, PDF pages and
// archives.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/mask.h"
#include "formats/codecs/tiff.h"
#include "formats/raster/dicom.h"
#include "formats/raster/gif.h"
#include "formats/raster/gif_blocks.h"
#include "formats/raster/ico.h"
#include "formats/raster/pcx.h"
#include "formats/vector/pdf.h"
#include "foundation/colors.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "io/archive_entries.h"
#include "io/format_detection.h"
#include "io/gif_compose.h"
#include "io/pelmora_io_internal.h"
#include "io/pelmora_mio.h"
#include "params/buffered_streams.h"
#include "params/metadata.h"
#include "platform/archive/archive.h"
#include "platform/pdf/pdf_engine.h"
#include "platform/rtl/exceptions.h"

namespace bl {

namespace {

// Ends the work of a load on every path, exceptions included.
struct TLoadScope {
  TLoadScope(const std::function<void()>& Unlock, const std::function<void()>& Finish)
      : unlock(Unlock), finish(Finish) {}
  ~TLoadScope() {
    unlock();
    finish();
  }
  std::function<void()> unlock, finish;
};

// The pages' bitmaps together against the file, as one picture of their
// bytes would be: pages that all point at the same few bytes back no more
// than one page would.
bool PagesBacked(int64_t Bytes, int64_t FileBytes, int64_t Expansion) {
  constexpr int64_t kRow = 1024;
  const int64_t rows = Bytes / kRow + (Bytes % kRow != 0 ? 1 : 0);
  if (rows > INT32_MAX) return false;
  return ImageSizeBacked(static_cast<int32_t>(kRow), static_cast<int32_t>(rows), bl8g, FileBytes, Expansion);
}

}  // namespace

bool TPelmoraMIO::LoadFileWith(const std::string& FileName, bool (TPelmoraMIO::*Method)(vcl::TStream&)) {
  fAborting = false;
  bool result = false;
  fLoadingFileName = FileName;
  try {
    vcl::TFileStream file(FileName, vcl::fmOpenRead);
    // Each frame is read from the file's start: a buffer saves the system
    // calls of the directory walks.
    TBLBufferedReadStream buffered(file, 65536, false);
    result = (this->*Method)(buffered);
  } catch (...) {
    fLoadingFileName.clear();
    fLastFilename = FileName;
    if (TBLCustomMultiBitmap* c = BLMBitmap()) c->SetFilename(FileName);
    throw;
  }
  fLoadingFileName.clear();
  fLastFilename = FileName;
  if (TBLCustomMultiBitmap* c = BLMBitmap()) c->SetFilename(FileName);
  return result;
}

bool TPelmoraMIO::LoadFromFileTIFF(const std::string& FileName) {
  return LoadFileWith(FileName, &TPelmoraMIO::LoadFromStreamTIFF);
}
bool TPelmoraMIO::LoadFromStreamTIFF(vcl::TStream& Stream) { return LoadFrames(Stream, ffTIFF); }
bool TPelmoraMIO::LoadFromFileICO(const std::string& FileName) {
  return LoadFileWith(FileName, &TPelmoraMIO::LoadFromStreamICO);
}
bool TPelmoraMIO::LoadFromStreamICO(vcl::TStream& Stream) { return LoadFrames(Stream, ffICO); }
bool TPelmoraMIO::LoadFromFileCUR(const std::string& FileName) {
  return LoadFileWith(FileName, &TPelmoraMIO::LoadFromStreamCUR);
}
bool TPelmoraMIO::LoadFromStreamCUR(vcl::TStream& Stream) { return LoadFrames(Stream, ffCUR); }
bool TPelmoraMIO::LoadFromFileDCX(const std::string& FileName) {
  return LoadFileWith(FileName, &TPelmoraMIO::LoadFromStreamDCX);
}
bool TPelmoraMIO::LoadFromStreamDCX(vcl::TStream& Stream) { return LoadFrames(Stream, ffDCX); }
bool TPelmoraMIO::LoadFromFileDICOM(const std::string& FileName) {
  return LoadFileWith(FileName, &TPelmoraMIO::LoadFromStreamDICOM);
}
bool TPelmoraMIO::LoadFromStreamDICOM(vcl::TStream& Stream) { return LoadFrames(Stream, ffDICOM); }
bool TPelmoraMIO::LoadFromFileGIF(const std::string& FileName) {
  return LoadFileWith(FileName, &TPelmoraMIO::LoadFromStreamGIF);
}

bool TPelmoraMIO::LoadFrames(vcl::TStream& Stream, TFrameFormat Format) {
  fAborting = false;
  BeginLoadBudget();
  if (!HasContainer()) return false;
  LockViewPaint();
  SetProgressTask(1);
  TLoadScope scope([this] { UnlockViewPaint(); }, [this] { FinishWork(); });
  TProgressRec P, S;
  InitProgressRec(this, &fAborting, P, fOnProgress);
  InitSilentProgressRecP(&fAborting, true, S);

  const int64_t start = Stream.Position();
  int32_t idx = InsertPosition();
  int32_t n = 1;
  static constexpr TIOFileType kTypes[] = {iftTIFF, iftICO, iftCUR, iftDCX, iftDICOM};
  const TIOFileType fileType = kTypes[Format];
  switch (Format) {
    case ffICO: n = ReadICOImageCount(Stream); break;
    case ffDCX: n = ReadDCXPageCount(Stream); break;
    case ffDICOM: n = ReadDICOMImageCount(Stream); break;
    default: break;
  }
  Stream.SetPosition(start);
  // The TIFF chain is walked once; each page is then read on its own.
  TTIFFPageChain chain;
  const bool chained = Format == ffTIFF && ReadTIFFPageChain(Stream, chain) && !chain.Directories.empty();
  if (chained) n = static_cast<int32_t>(std::min<size_t>(chain.Directories.size(), INT32_MAX));
  Stream.SetPosition(start);
  if (Format == ffDCX && n <= 0) {
    fAborting = true;
    return false;
  }

  // DICOM reads its data set once, into the first frame's parameters; every
  // frame then starts from the window the data set gave, and shows at the
  // file's frame time.
  std::unique_ptr<TDicomReadContext> dicom;
  double dicomWindowWidth = 0, dicomWindowCenter = 0, dicomDelay = 100;
  // The bytes of one frame's bitmap as the data set describes it: each
  // frame is weighed against the budget before it is decoded.
  int64_t dicomFrameBytes = 0;

  // Each TIFF page is asked for before its pixels are allocated: it must
  // fit what is left of the budget, and the pages so far must be backed by
  // the file together (each page alone is by its own strips, in the reader).
  const int64_t fileBytes = Stream.Size() - start;
  int64_t claimedBytes = 0, widestExpansion = 1;

  for (int32_t i = 0;; ++i, ++idx) {
    InsertFrame(idx);
    TBLBitmap B;
    TIOParams* p = Params(idx);
    Stream.SetPosition(start);
    p->SetImageIndex(i);
    p->SetNativePixelFormat(fNativePixelFormat);
    TBLMask* mask = nullptr;
    int32_t count = 0;
    bool malformedEmpty = false;
    bool refused = false;
    try {
      switch (Format) {
        case ffTIFF:
          if (chained && i < n) {
            const int64_t directory = chain.Directories[static_cast<size_t>(i)];
            TTIFFPageDemand demand;
            if (ReadTIFFPageDemand(Stream, directory, *p, demand)) {
              claimedBytes =
                  demand.BitmapBytes > INT64_MAX - claimedBytes ? INT64_MAX : claimedBytes + demand.BitmapBytes;
              widestExpansion = std::max(widestExpansion, demand.MaxExpansion);
              refused = !LoadBudgetAllows(demand.BitmapBytes) || !PagesBacked(claimedBytes, fileBytes, widestExpansion);
            }
            if (refused) {
              count = n;
            } else {
              ReadTIFFPageAt(&B, Stream, directory, count, *p, S, mask);
              if (count >= 1) {
                count = n;
                p->SetImageCount(n);
              }
            }
          } else {
            ReadTIFFStream(&B, Stream, count, *p, S, false, mask, true, false, false, false, nullptr);
          }
          if (refused || p->TIFF_Compression() == ioTIFF_UNKNOWN) fAborting = true;
          n = count;
          if (i >= n) fAborting = true;
          // Bad pages may be kept: the load goes on past them. One that gave
          // no pixels at all has nothing to keep and is left out. A page
          // refused for its size ends the load.
          if (fAllowMalformedPages && fAborting && i < n && !refused) {
            fAborting = false;
            malformedEmpty = B.IsEmpty();
          }
          break;
        case ffICO:
          if (n <= 0) fAborting = true;
          else ReadICOStream(Stream, &B, *p, 0, false, mask, S, false);
          break;
        case ffCUR:
          ReadCURStream(Stream, &B, *p, false, mask, S, false);
          if (i == 0) n = p->ImageCount();
          break;
        case ffDCX:
          ReadDCXStream(Stream, &B, *p, false, S);
          break;
        case ffDICOM:
          try {
            if (i == 0) {
              dicom = std::make_unique<TDicomReadContext>(Stream, S);
              dicom->ReadHeader();
              dicom->ReadTags(*p);
              dicomWindowWidth = dicom->GetWindowWidth();
              dicomWindowCenter = dicom->GetWindowCenter();
              if (p->DICOM_FrameTime() > 0) dicomDelay = p->DICOM_FrameTime();
              const int64_t pixelBytes = int64_t{(std::clamp(dicom->BitsStored, 1, 32) + 7) / 8} *
                                         std::clamp(dicom->SamplesPerPixel, 1, 4);
              dicomFrameBytes =
                  ((int64_t{std::max(dicom->Width, 0)} * pixelBytes + 3) & ~int64_t{3}) * std::max(dicom->Height, 0);
            }
            if (!fAborting && !LoadBudgetAllows(dicomFrameBytes)) fAborting = true;
            if (!fAborting) {
              dicom->SetWindowWidth(dicomWindowWidth);
              dicom->SetWindowCenter(dicomWindowCenter);
              dicom->GetImage(&B, *p, false, nullptr);
            }
          } catch (const vcl::Exception&) {
            fAborting = true;
          }
          break;
      }
    } catch (...) {
      delete mask;
      DeleteFrame(idx);
      throw;
    }
    if (mask != nullptr) {
      std::unique_ptr<TBLMask> owned(mask);
      if (!fAborting) pelmora_io_internal::CopyMaskToAlpha(*owned, B);
    }
    if (malformedEmpty) {
      DeleteFrame(idx);
      if (i + 1 >= n) break;
      --idx;
      continue;
    }
    if (!fAborting && B.IsEmpty()) fAborting = true;
    if (!fAborting && !WithinLoadBudget(B)) fAborting = true;
    if (fAutoAdjustDPI && Format != ffICO && !fAborting) EqualizeDPI(B, *p, fFilteredAdjustDPI);
    p->SetImageIndex(idx);
    p->SetFileType(fileType);
    p->SetFilename(fLoadingFileName);
    if (fAborting) {
      DeleteFrame(idx);
      break;
    }
    SetFrame(idx, &B);
    if (Format == ffDICOM)
      if (TBLImageInfo* info = BLMBitmap()->ImageInfo(idx)) info->DTime = dicomDelay;
    FrameLoaded(idx);
    if (n > 0) DoProgress(P, static_cast<int32_t>(i * (100.0 / n)));
    if (fAborting || i + 1 >= n) break;
  }
  Update();
  BLMBitmap()->SetModified(false);
  return !fAborting;
}

bool TPelmoraMIO::LoadFromStreamGIF(vcl::TStream& Stream) {
  fAborting = false;
  BeginLoadBudget();
  if (!HasContainer()) return false;
  LockViewPaint();
  SetProgressTask(1);
  TLoadScope scope([this] { UnlockViewPaint(); }, [this] { FinishWork(); });
  TProgressRec P, S;
  InitProgressRec(this, &fAborting, P, fOnProgress);
  InitSilentProgressRecP(&fAborting, true, S);

  const int64_t start = Stream.Position();
  const int64_t dataBytes = Stream.Size() - start;
  // Memory needs no buffer, nor does a stream that is one already.
  const int32_t bufferSize = dynamic_cast<vcl::TCustomMemoryStream*>(&Stream) != nullptr ||
                                     dynamic_cast<TBLBufferedReadStream*>(&Stream) != nullptr
                                 ? 0
                                 : 262144;
  // Two passes over the blocks, each once: the first counts the frames and
  // gathers the comments every frame's parameters carry, without decoding;
  // the second decodes frame after frame where the walk stands.
  int32_t n = 0;
  std::vector<std::string> comments;
  {
    TBLBufferedReadStream in(Stream, bufferSize);
    TGIFFrameReader counter(in);
    if (counter.Open()) n = counter.WalkToEnd();
    comments = counter.Comments();
  }
  // Every frame carries all of them: the budget counts them per frame.
  int64_t commentBytes = 0;
  for (const std::string& line : comments) commentBytes += static_cast<int64_t>(line.size()) + 32;
  Stream.SetPosition(start);
  TBLBufferedReadStream in(Stream, bufferSize);
  TGIFFrameReader reader(in);
  const bool opened = reader.Open();
  const bool headerCut = opened && reader.Cut();

  int32_t idx = InsertPosition();
  double delay = 100;
  TGIFComposition state;
  TGIFFramePlacement placement;
  for (int32_t i = 0; i == 0 || i < n; ++i, ++idx) {
    InsertFrame(idx);
    TIOParams* p = Params(idx);
    auto B = NewMemoryBitmap();
    p->SetImageIndex(i);
    p->SetNativePixelFormat(fNativePixelFormat);
    TBLMask* mask = nullptr;
    try {
      if (!opened || headerCut) fAborting = true;
      if (opened) SetGIFScreenParams(reader.Screen(), *p);
      // A frame the walk does not reach reads nothing.
      if (!fAborting && !(reader.NextFrame() && reader.FrameIndex() == i)) fAborting = true;
      if (!fAborting) reader.ReadFrame(B.get(), mask, false, false, *p, S);
      p->GIF_Comments()->Clear();
      for (const std::string& line : comments) p->GIF_Comments()->Add(line);
      p->SetImageCount(n);
    } catch (...) {
      delete mask;
      DeleteFrame(idx);
      throw;
    }
    std::unique_ptr<TBLMask> owned(mask);
    if (!fAborting && (B->Width() == 0 || B->Height() == 0)) fAborting = true;
    if (fAutoAdjustDPI && !fAborting) EqualizeDPI(*B, *p, fFilteredAdjustDPI);
    if (i == 0 && !fAborting) {
      placement.Background = p->GIF_Background();
      placement.ScreenWidth = p->GIF_WinWidth();
      placement.ScreenHeight = p->GIF_WinHeight();
      placement.DataBytes = dataBytes;
      placement.BoundToFrames = !ImageSizeBacked(placement.ScreenWidth, placement.ScreenHeight, bl24RGB,
                                                 dataBytes, int64_t{2731} * 3);
    }
    std::unique_ptr<TBLBitmap> stored;
    if (!fAborting && n > 1) {
      placement.X = p->GIF_XPos();
      placement.Y = p->GIF_YPos();
      placement.Action = p->GIF_Action();
      placement.Transparent = p->GIF_FlagTranspColor();
      if (!ComposeGIFFrame(state, *B, owned.get(), i, placement)) fAborting = true;
      // The composite is the size of the screen: the budget is asked before
      // a copy of it is made.
      if (!fAborting && !WithinLoadBudget(*state.Canvas, commentBytes)) fAborting = true;
      if (!fAborting) {
        // The container gets a copy in the frames' format; the composite
        // stays bl24RGB, so no frame is quantised twice. A composite already
        // in that format is handed over as it is: the container copies it.
        if (state.MaxFormat != blNull && state.MaxFormat != bl24RGB) {
          stored = NewMemoryBitmap();
          stored->Assign(state.Canvas.get());
          stored->SetPixelFormat(state.MaxFormat);
        }
        p->SetGIF_Action(ioGIF_DrawBackground);
        p->SetGIF_XPos(0);
        p->SetGIF_YPos(0);
      }
    } else if (!fAborting) {
      if (owned != nullptr) pelmora_io_internal::CopyMaskToAlpha(*owned, *B);
      if (WithinLoadBudget(*B, commentBytes)) stored = std::move(B);
      else fAborting = true;
    }
    p->SetImageIndex(idx);
    p->SetFileType(iftGIF);
    p->SetFilename(fLoadingFileName);
    if (fAborting || n <= 0) {
      if (n <= 0) fAborting = true;
      DeleteFrame(idx);
      break;
    }
    SetFrame(idx, stored != nullptr ? stored.get() : state.Canvas.get());
    TBLCustomMultiBitmap* c = BLMBitmap();
    c->SetImageBackground(idx, RGBToColor(p->GIF_Background()));
    if (p->GIF_DelayTime() >= 1) delay = p->GIF_DelayTime() * 10.0;
    if (TBLImageInfo* info = c->ImageInfo(idx)) info->DTime = delay;
    FrameLoaded(idx);
    DoProgress(P, static_cast<int32_t>(i * (100.0 / n)));
    if (fAborting) break;
  }
  Update();
  BLMBitmap()->SetModified(false);
  return !fAborting;
}

// ---- PDF pages -----------------------------------------------------------------------

bool TPelmoraMIO::LoadFromFilePDF(const std::string& FileName, int32_t Width, int32_t Height,
                                  const std::string& Password) {
  fAborting = false;
  bool result = false;
  fLoadingFileName = FileName;
  auto after = [&] {
    fLoadingFileName.clear();
    fLastFilename = FileName;
    if (TBLCustomMultiBitmap* c = BLMBitmap()) c->SetFilename(FileName);
  };
  try {
    vcl::TFileStream file(FileName, vcl::fmOpenRead);
    result = LoadFromStreamPDF(file, Width, Height, Password);
  } catch (...) {
    after();
    throw;
  }
  after();
  return result;
}

bool TPelmoraMIO::LoadFromStreamPDF(vcl::TStream& Stream, int32_t Width, int32_t Height,
                                    const std::string& Password) {
  fAborting = false;
  BeginLoadBudget();
  if (!HasContainer()) return false;
  TBLGlobalSettings* settings = BLGlobalSettings();
  const TBLImagingEngine engine = settings != nullptr ? settings->ActivePDFEngine(true) : blenNone;
  TBLFileFormatInfo* row = nullptr;
  if (engine == blenLegacy) {
    row = FindFileFormatInfo(iftPlugInPDFReader);
    if (row == nullptr) row = FindFileFormatInfo(iftPlugInPDF);
  }
  if (engine == blenDLL ? !settings->PlugInAvailable({blpiPDFium}, false)
                        : (engine != blenLegacy || row == nullptr || !row->ReadFunction))
    return NotAvailable();
  // The engine would open a file whose header is gone, which is no PDF
  // document: nothing is inserted.
  if (!HasPDFHeader(Stream)) {
    FailFlag(fAborting, blfkNotThisFormat, "no \"%PDF-\" in the first " + std::to_string(kPDFHeaderSearch) + " bytes");
    return NotAvailable();
  }

  // The engine reads the document once and renders every page from it.
  std::unique_ptr<pdf::TBLPdfViewer> viewer;
  int32_t n = 0;
  if (engine == blenDLL) {
    viewer = std::make_unique<pdf::TBLPdfViewer>();
    try {
      viewer->LoadFromStream(Stream, Password);
    } catch (const std::exception& e) {
      // Damaged data or a wrong password: nothing to insert.
      FailFlag(fAborting, blfkDamaged, std::string("the PDF document does not open: ") + e.what());
      return NotAvailable();
    }
    n = viewer->PageCount();
    // Every page of the load draws from one time budget, the one a single
    // page has: many slow pages cost no more than one.
    viewer->Document().SetTotalRenderTime(settings->PDFRenderTimeLimit());
  } else {
    const int64_t start = Stream.Position();
    try {
      n = CountPDFPages(Stream, Password);
    } catch (const std::exception&) {
      n = 0;
    }
    Stream.SetPosition(start);
  }
  if (n < 1) {
    FailFlag(fAborting, blfkDamaged, "the PDF document has no pages");
    return NotAvailable();
  }

  LockViewPaint();
  SetProgressTask(1);
  TLoadScope scope([this] { UnlockViewPaint(); }, [this] { FinishWork(); });
  TProgressRec P, S;
  InitProgressRec(this, &fAborting, P, fOnProgress);
  InitSilentProgressRecP(&fAborting, true, S);
  const int64_t start = Stream.Position();
  const TIOFileType fileType = engine == blenDLL ? 18 : row->FileType;
  int32_t idx = InsertPosition();
  for (int32_t i = 0; i < n; ++i, ++idx) {
    InsertFrame(idx);
    TBLBitmap B;
    TIOParams* p = Params(idx);
    p->SetImageIndex(i);
    p->SetNativePixelFormat(fNativePixelFormat);
    if (engine == blenDLL) {
      vcl::TBitmap rendered;
      int32_t pageWidth = 0, pageHeight = 0, dpiX = 0, dpiY = 0;
      // The page's size in pixels is known before it is drawn: a page the
      // budget cannot hold is refused before its pixels exist.
      int32_t pixelWidth = 0, pixelHeight = 0;
      try {
        RenderPDFPage(nullptr, viewer->Document(), i, Width, Height, pageWidth, pageHeight, dpiX, dpiY,
                      viewer->ViewRotation, viewer->PageColor, viewer->RenderOptions, &pixelWidth, &pixelHeight);
      } catch (const std::exception&) {
        // A page without a size fails in the render below.
      }
      if (!LoadBudgetAllows(((int64_t{pixelWidth} * 3 + 3) & ~int64_t{3}) * pixelHeight)) {
        fAborting = true;
        DeleteFrame(idx);
        break;
      }
      // A page the engine cannot draw (damaged, or over the render budget)
      // ends the load as any frame that cannot be read: False with
      // Aborting and the engine's reason, the pages before it kept.
      std::string renderFailure;
      try {
        RenderPDFPage(&rendered, viewer->Document(), i, Width, Height, pageWidth, pageHeight, dpiX, dpiY,
                      viewer->ViewRotation, viewer->PageColor, viewer->RenderOptions);
      } catch (const std::exception& e) {
        renderFailure = e.what();
      }
      if (!renderFailure.empty() || rendered.Width() <= 0 || rendered.Height() <= 0) {
        const bool overBudget = renderFailure == pdf::kPdfOverTimeMessage || renderFailure == pdf::kPdfOverMemoryMessage;
        FailFlag(fAborting, overBudget ? blfkTooLarge : blfkCodecFailed,
                 "page " + std::to_string(i + 1) + ": " +
                     (renderFailure.empty() ? std::string("the PDF engine did not render the page") : renderFailure));
        DeleteFrame(idx);
        break;
      }
      B.CopyFromTBitmap(&rendered, false);
      p->UpdateDpi(dpiX, dpiY);
      if (fAutoAdjustDPI) EqualizeDPI(B, *p, fFilteredAdjustDPI);
      p->SetImageCount(n);
      // The size of the image the page became, as a single-image load and
      // a parameter read tell it; the paper keeps its size in points.
      p->SetWidth(B.Width());
      p->SetHeight(B.Height());
      p->SetPDF_PaperWidth(pageWidth);
      p->SetPDF_PaperHeight(pageHeight);
      PDFMetaDataToParams(viewer->Document(), *p);
    } else {
      Stream.SetPosition(start);
      pelmora_io_internal::SetPDFReaderRequest(*p, Width, Height, Password);
      // A page the reader fails on is dropped and ends the load, as any
      // frame that cannot be read.
      try {
        row->ReadFunction(Stream, &B, *p, S, false);
      } catch (const std::exception&) {
        fAborting = true;
      }
      if (!fAborting && B.IsEmpty()) fAborting = true;
      p->UpdateDpi(dpiCheckValidity);
      if (fAutoAdjustDPI && !fAborting) EqualizeDPI(B, *p, fFilteredAdjustDPI);
    }
    if (!fAborting && !WithinLoadBudget(B)) fAborting = true;
    p->SetImageIndex(idx);
    p->SetFileType(fileType);
    p->SetFilename(fLoadingFileName);
    if (fAborting) {
      DeleteFrame(idx);
      break;
    }
    SetFrame(idx, &B);
    FrameLoaded(idx);
    DoProgress(P, static_cast<int32_t>(i * (100.0 / n)));
    if (fAborting) break;
  }
  Update();
  BLMBitmap()->SetModified(false);
  return !fAborting;
}

// ---- Archives ------------------------------------------------------------------------

bool TPelmoraMIO::LoadFromFileZIP(const std::string& FileName, const std::string& Password) {
  fLoadingFileName = FileName;
  bool result = false;
  try {
    result = LoadArchive(nullptr, FileName, Password);
  } catch (...) {
    fLoadingFileName.clear();
    fLastFilename = FileName;
    throw;
  }
  fLoadingFileName.clear();
  fLastFilename = FileName;
  return result;
}

bool TPelmoraMIO::LoadFromStreamZIP(vcl::TStream& Stream, const std::string& Password) {
  return LoadArchive(&Stream, std::string(), Password);
}

bool TPelmoraMIO::LoadArchive(vcl::TStream* Stream, const std::string& FileName, const std::string& Password) {
  fAborting = false;
  if (!HasContainer()) return false;
  LockViewPaint();
  SetProgressTask(1);
  TLoadScope scope([this] { UnlockViewPaint(); }, [this] { FinishWork(); });
  TProgressRec P;
  InitProgressRec(this, &fAborting, P, fOnProgress);

  arc::TArchiveReader reader;
  reader.SetLimits(ArchiveLimitsOf(fEntryBytesCap, fExtractionBytesCap, fExpansionRatio));
  const bool opened = Stream != nullptr ? reader.OpenStream(*Stream, Password) : reader.OpenFile(FileName, Password);
  TBLCustomMultiBitmap* c = BLMBitmap();
  if (!opened) {
    FailArchive(fAborting, reader);
    if (!FileName.empty()) c->SetFilename(FileName);
    return false;
  }
  int32_t idx = InsertPosition();
  const int32_t n = reader.Count();
  BeginLoadBudget();
  // One walk through the archive, entry after entry: going back to the
  // start for each would cost the square of the count.
  const bool walked = reader.ReadFiles([&](int32_t i, vcl::TMemoryStream& data) {
    if (fAborting) return false;
    const arc::TArchiveEntry& entry = reader.Entry(i);
    TIOFileType type = TPelmoraIO::ExtensionToFileType(entry.Name, false, false);
    if (type == 0) type = DetectStreamFileType(data);
    data.SetPosition(0);
    // A text, a readme, anything no reader claims is passed over; an entry
    // that claims to be an image and fails still ends the load.
    if (type == 0) return true;
    InsertFrame(idx);
    TBLBitmap B;
    TIOParams* p = Params(idx);
    p->SetNativePixelFormat(fNativePixelFormat);
    bool ok = false;
    try {
      if (type == iftArchive) {
        // An archive inside the archive opens under this one's limits, not
        // under the defaults of a fresh component.
        std::unique_ptr<TPelmoraIO> io = TPelmoraIO::CreateFromBitmap(&B);
        io->Params().Assign(p);
        io->SetArchiveLimits(fEntryBytesCap, fExtractionBytesCap, fExpansionRatio);
        io->LoadFromStream(data, type);
        p->Assign(&io->Params());
        ok = !io->Aborting();
      } else {
        ok = B.Read(data, type, p);
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok || B.IsEmpty() || !WithinLoadBudget(B)) fAborting = true;
    p->SetFilename(entry.Name);
    if (!fAborting && fAutoAdjustDPI) EqualizeDPI(B, *p, fFilteredAdjustDPI);
    if (fMView != nullptr && fMView->KeepsImageTags()) {
      fMView->SetImageSource(idx, entry.Name, entry.Size, entry.Created, entry.Modified);
      fMView->SetImageTag(idx, i);
    } else if (TBLImageInfo* info = c->ImageInfo(idx)) {
      // The entry index stays with the image so that a later extraction of
      // the selected images finds its entry.
      info->Tag = i;
    }
    if (fAborting) {
      DeleteFrame(idx);
      return false;
    }
    SetFrame(idx, &B);
    FrameLoaded(idx);
    DoProgress(P, static_cast<int32_t>(i * (100.0 / n)));
    ++idx;
    return true;
  });
  if (!walked) FailArchive(fAborting, reader);
  Update();
  c->SetModified(false);
  if (!FileName.empty()) c->SetFilename(FileName);
  return !fAborting;
}

}  // namespace bl
