// SVG documents through the I/O component: the parser draws them into the
// bitmap, or reads their size, tag count and title alone; the writer saves
// the attached view's layers or the bitmap as a document.
#include <cmath>
#include <string>

#include "bitmap/bitmap.h"
#include "formats/vector/svg_parser.h"
#include "formats/vector/svg_writer.h"
#include "foundation/failure.h"
#include "foundation/progress.h"
#include "io/io_thread.h"
#include "io/params_reader.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "platform/rtl/streams.h"

namespace bl {

using pelmora_io_internal::TFinishWorkGuard;

namespace {

// The document's size rounded, clamped into what Params can hold.
int32_t DocumentSide(double Value) {
  if (!(Value > 0)) return 0;
  return Value >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(std::lround(Value));
}

void FillSVGParams(const TBLSVGParser& Parser, TIOParams& Params) {
  Params.SetWidth(DocumentSide(Parser.SvgWidth()));
  Params.SetHeight(DocumentSide(Parser.SvgHeight()));
  Params.SetOriginalWidth(Params.Width());
  Params.SetOriginalHeight(Params.Height());
  // The drawing comes as 8-bit RGB with an alpha channel.
  Params.SetBitsPerSample(8);
  Params.SetSamplesPerPixel(3);
  Params.SetSVG_TagCount(Parser.SvgTagCount());
  Params.SetSVG_Title(Parser.SvgTitle());
  Params.SetImageCount(1);
  Params.UpdateDpi(dpiResetToDefault);
  Params.SetFileType(iftSVG);
}

// Why a load's parse failed: the document check's finding, else the
// parser's own failure.
TBLFailure ParseFailure(const TBLSVGParser& Parser) {
  const TBLSVGDocumentCheck& check = Parser.DocumentCheck();
  if (check.Shape == blsdCut) return {blfkCutShort, "the data ends inside the " + check.What};
  if (check.Shape == blsdNoRoot) return {blfkNotThisFormat, check.What};
  return {blfkDamaged, "the SVG document does not parse"};
}

}  // namespace

bool pelmora_io_internal::ReadSVGParams(vcl::TStream& Stream, const std::string& FileName, TIOParams& Params, TProgressRec& Progress) {
  TBLSVGParser parser;
  parser.SetProcessDefines(true);
  parser.SetRequireWholeDocument(true);
  parser.SetProgress(&Progress);
  TBLBitmap unused;
  const bool result = parser.ParseSVG(FileName, &Stream, unused, -1, -1, false, false, true);
  if (result) {
    FillSVGParams(parser, Params);
  } else {
    const TBLFailure failure = ParseFailure(parser);
    Fail(Progress, failure.Kind, failure.Text);
  }
  return result;
}

bool TPelmoraIO::ImportSVG(vcl::TStream& Stream, const std::string& FileName, int32_t Width, int32_t Height,
                           bool MaintainAR) {
  SetAborting(true);
  if (!ValidateBitmap(false, {}, false)) return false;
  TBLSVGParser parser;
  parser.SetProcessDefines(true);
  // A document cut short is refused whole, never drawn as far as it goes.
  parser.SetRequireWholeDocument(true);
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  Params().ResetInfo({});
  // Cleared for the walk, which stops when the flag is raised meanwhile.
  SetAborting(false);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  parser.SetProgress(&progress);
  const bool result =
      parser.ParseSVG(FileName, &Stream, *fBLBitmap, Width, Height, MaintainAR, NativePixelFormat(), false);
  if (result) {
    FillSVGParams(parser, Params());
    Params().SetFilename(FileName);
  }
  Update();
  ClearModified(false);
  if (result) {
    SetAborting(false);
  } else {
    const TBLFailure failure = ParseFailure(parser);
    Fail(failure.Kind, failure.Text);
  }
  return result;
}

bool TPelmoraIO::ImportFromFileSVG(const std::string& FileName, int32_t Width, int32_t Height, bool MaintainAR) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateImportFileRetBool(this, &TPelmoraIO::ImportFromFileSVG, FileName, Width, Height, MaintainAR);
    return true;
  }
  // Stays set when the file cannot be opened.
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return ImportSVG(file, FileName, Width, Height, MaintainAR);
}

bool TPelmoraIO::ImportFromStreamSVG(vcl::TStream& Stream, int32_t Width, int32_t Height, bool MaintainAR) {
  SyncAttachedView(false);
  return ImportSVG(Stream, std::string(), Width, Height, MaintainAR);
}

void TPelmoraIO::SaveSVG(vcl::TStream* Stream, const std::string& FileName) {
  SetAborting(false);
  StartWork(blftBeforeSave);
  TFinishWorkGuard finish(*this, blftAfterSave);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  pelmora_io_internal::WriteOrAbort(*this, [&] {
    WriteSVGStream(FileName, Stream, fPelmoraView, fBLBitmap, Params().SVG_ImageCompression(), Params().SVG_Title(),
                   progress);
  });
  if (Stream == nullptr) {
    Params().SetFilename(FileName);
    Params().SetFileType(iftSVG);
  }
}

void TPelmoraIO::SaveToFileSVG(const std::string& FileName) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFile(this, &TPelmoraIO::SaveToFileSVG, FileName);
    return;
  }
  SaveSVG(nullptr, FileName);
}

void TPelmoraIO::SaveToStreamSVG(vcl::TStream& Stream) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStream(this, &TPelmoraIO::SaveToStreamSVG, Stream);
    return;
  }
  SaveSVG(&Stream, std::string());
}

}  // namespace bl
