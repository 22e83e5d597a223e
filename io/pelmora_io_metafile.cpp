// Metafile import and merge: WMF and EMF pictures drawn onto a raster of a
// requested size, on the anti-aliased road (the library's own metafile
// through the drawing canvas) or the aliased one (the run-time's metafile
// on a device context), and a picture drawn over the current image.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "bitmap/canvas.h"
#include "bitmap/dib_bitmap.h"
#include "bitmap/metafile.h"
#include "foundation/failure.h"
#include "foundation/geometry.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "io/io_thread.h"
#include "io/metafile_params.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "platform/graphics/metafile_graphic.h"

namespace bl {

using pelmora_io_internal::TFinishWorkGuard;

namespace {

// The key colour the anti-aliased road fills with before drawing, in the
// order of the pixel's bytes: what still holds it afterwards was not drawn.
constexpr uint8_t KeyBlue = 253, KeyGreen = 254, KeyRed = 255;
// The key of the aliased road, as a colour value: red 3, green 2, blue 1.
constexpr TColor GDIKeyColor = 0x010203;

TColor MetafileBackground(TColor BackgroundFill, TColor ComponentBackground) {
  if (BackgroundFill != vcl::clNone) return BackgroundFill;
  TBLGlobalSettings* settings = BLGlobalSettings();
  const TColor fromSettings = settings != nullptr ? settings->EMFBackgroundColor() : vcl::clNone;
  return fromSettings != vcl::clNone ? fromSettings : ComponentBackground;
}

// The type, size and resolution a metafile import leaves in Params.
void FillMetafileParams(TIOParams& Params, bool IsWmf, int32_t Width, int32_t Height) {
  Params.SetFilename(std::string());
  Params.SetFileType(IsWmf ? 9 : 10);
  Params.SetBitsPerSample(8);
  Params.SetSamplesPerPixel(3);
  Params.SetWidth(Width);
  Params.SetHeight(Height);
  Params.SetImageCount(1);
  Params.SetOriginalWidth(Width);
  Params.SetOriginalHeight(Height);
  Params.UpdateDpi(dpiResetToDefault);
  Params.FreeColorMap();
}

// Why a picture of size 0 is none: the reason its opening gave, or a
// header that claims no size.
TBLFailure NoSizeReason(const TBLMetafile& Meta) {
  switch (Meta.OpenResult()) {
    case bmoOpened: return {blfkDamaged, "the header gives the picture no size", 0};
    case bmoInterfaceOff: return {blfkNotSupported, "metafiles need the drawing interface, which is off", -1};
    case bmoUnreadable: return {blfkIOError, "the metafile could not be read", -1};
    case bmoTooLarge: return {blfkTooLarge, "more bytes than a metafile is read whole", -1};
    case bmoHeaderCut: return {blfkCutShort, "the data ends inside the header", 0};
    case bmoNotMetafile: break;
  }
  return {blfkNotThisFormat, "neither a WMF nor an EMF header", 0};
}

// Why the records of a picture that opened did not play whole.
TBLFailure PlayReason(const TBLMetafile& Meta) {
  const gdiplus::TLastPlay play = Meta.LastPlay();
  const auto at = static_cast<int64_t>(play.StoppedAt);
  if (!play.Played) return {blfkNotSupported, "the drawing interface did not draw the picture", -1};
  switch (play.Status) {
    case gdiplus::psCutShort: return {blfkCutShort, "the data ends before the metafile's end record", at};
    case gdiplus::psNothingToDraw:
      return {blfkNotSupported, "an EMF+ only picture: its drawing records are not played", -1};
    default: return {blfkDamaged, "a record that is malformed or past the player's limits", at};
  }
}

// What both roads do first: Aborting cleared, then set for an empty
// picture (with NoSize as the reason), a request for nothing or no bitmap
// to import into; the background and the raster size. False when the
// import ends there.
bool StartMetafileImport(TPelmoraIO& IO, int32_t MetaWidth, int32_t MetaHeight, int64_t DataBytes, int32_t Width,
                         int32_t Height, bool NothingAsked, TColor BackgroundFill, bool MaintainAR, TColor& Background,
                         int32_t& OutWidth, int32_t& OutHeight, const TBLFailure& NoSize) {
  IO.SetAborting(false);
  if (MetaWidth == 0 || MetaHeight == 0) {
    IO.Fail(NoSize.Kind, NoSize.Text, NoSize.Offset);
    return false;
  }
  // A request for nothing is a failed import, not a silent one.
  if (NothingAsked) {
    IO.Fail(blfkNotSupported, "a picture of no size was asked for");
    return false;
  }
  if (!IO.ValidateBitmap(false, {}, false)) {
    IO.Fail(blfkNotSupported, "no bitmap to import into");
    return false;
  }
  Background = MetafileBackground(BackgroundFill, IO.Background());
  IO.Params().ResetInfo({});
  LimitMetafileSize(MetaWidth, MetaHeight, Width, Height, MaintainAR, OutWidth, OutHeight);
  // A size the caller asked for is the caller's; the one the picture claims
  // must be backed by its bytes, or a few records would fill gigabytes.
  if (Width <= 0 && Height <= 0 && !CanvasSizeBacked(OutWidth, OutHeight, DataBytes)) {
    IO.Fail(blfkTooLarge,
            "the header claims " + PixelSizeText(OutWidth, OutHeight) + ", more than the file's data backs");
    return false;
  }
  return true;
}

}  // namespace

void LimitMetafileSize(int32_t MetaWidth, int32_t MetaHeight, int32_t Width, int32_t Height, bool MaintainAR,
                       int32_t& OutWidth, int32_t& OutHeight) {
  int32_t rw = 0, rh = 0;
  CalcRequestedSize(MetaWidth, MetaHeight, Width, Height, MaintainAR, rw, rh);
  // In 64 bits: a picture of 50000 x 50000 has more pixels than 32 bits hold.
  int64_t w = rw, h = rh;
  TBLGlobalSettings* settings = BLGlobalSettings();
  const int64_t maxPixels = settings != nullptr ? settings->MaxImageEMFMatrixSize() : 64000000;
  const int64_t maxSide = settings != nullptr ? settings->MaxImageEMFSize() : 8000;
  if (maxPixels > 0 && w * h > maxPixels) {
    const double f = std::sqrt(static_cast<double>(w) * static_cast<double>(h) / static_cast<double>(maxPixels));
    w = static_cast<int64_t>(static_cast<double>(w) / f);
    h = static_cast<int64_t>(static_cast<double>(h) / f);
  }
  if (maxSide > 0 && (w > maxSide || h > maxSide)) {
    if (w > h) {
      h = maxSide * h / w;
      w = maxSide;
    } else if (h > w) {
      w = maxSide * w / h;
      h = maxSide;
    } else {
      w = h = maxSide;
    }
  }
  // A thin picture keeps at least one pixel a side.
  OutWidth = static_cast<int32_t>(std::max<int64_t>(1, w));
  OutHeight = static_cast<int32_t>(std::max<int64_t>(1, h));
}

bool TPelmoraIO::ImportMetafile(TBLMetafile& meta, int32_t Width, int32_t Height, bool WithAlpha,
                                TColor BackgroundFill, bool MaintainAR) {
  TColor background = 0;
  int32_t w = 0, h = 0;
  if (!StartMetafileImport(*this, meta.Width(), meta.Height(), meta.DataBytes(), Width, Height,
                           Width == 0 && Height == 0, BackgroundFill, MaintainAR, background, w, h, NoSizeReason(meta)))
    return false;

  auto image = std::make_unique<TBLBitmap>();
  image->SetLocation(blTBitmap);
  // Without transparency the picture is drawn straight onto 24-bit pixels:
  // the same colours as a 32-bit drawing whose fourth bytes are dropped.
  if (!image->Allocate(w, h, WithAlpha ? bl32RGB : bl24RGB, -1, 255)) {
    Fail(blfkTooLarge, "no memory for " + PixelSizeText(w, h));
    return false;
  }
  FillMetafileParams(Params(), meta.IsWmf(), w, h);

  const TRGB back = TRGB::FromColor(background);
  const bool plain = meta.IsWmf() || meta.IsEmf();
  if (WithAlpha) {
    image->SetAlphaLocation(iaRGBA);
    // The key and the background keep their fourth byte at 0: the canvas
    // draws opaque colours and leaves that byte alone.
    if (plain)
      image->Fill(TRGBA{KeyBlue, KeyGreen, KeyRed, 0});
    else
      image->Fill(TRGBA{back.b, back.g, back.r, 0});
  } else {
    image->Fill(static_cast<double>(background));
  }
  bool drawn = false;
  {
    TBLCanvas canvas(image->Canvas(), true, true, nullptr);
    canvas.SetInterpolationMode(bliiHighQuality);
    canvas.SetSmoothingMode(blsmBestRenderingQuality);
    drawn = canvas.Draw(&meta, 0, 0, w, h);
  }
  if (plain && WithAlpha) {
    for (int32_t y = 0; y < h; ++y) {
      auto* p = static_cast<uint8_t*>(image->GetScanline(y));
      for (int32_t x = 0; x < w; ++x, p += 4) {
        if (p[0] == KeyBlue && p[1] == KeyGreen && p[2] == KeyRed) {
          p[0] = back.b;
          p[1] = back.g;
          p[2] = back.r;
          p[3] = 0;
        } else {
          p[3] = 255;
        }
      }
    }
  }
  // A picture that did not play (bad records, a file cut before its end
  // record, or drawing only in records nothing here draws) is no image,
  // even where some of it was drawn.
  if (!drawn) {
    const TBLFailure why = PlayReason(meta);
    Fail(why.Kind, why.Text, why.Offset);
  }
  if (WithAlpha && !NativePixelFormat()) image->SynchronizeRGBA(true, true);
  fBLBitmap->Assign(image.get());
  image.reset();
  const bool result = !Aborting();
  Update();
  ClearModified(false);
  return result;
}

bool TPelmoraIO::ImportMetafile(const std::string& FileName, int32_t Width, int32_t Height, bool WithAlpha,
                                TColor BackgroundFill, bool MaintainAR) {
  if (AsyncRuleQueues()) {
    // The queued import carries every argument (the short form would
    // lose the transparency and the background).
    TBLIOThread::CreateImportFileExRetBool(
        this, static_cast<TBLIOMethodType_ImportFileExRetBool>(&TPelmoraIO::ImportMetafile), FileName, Width,
        Height, WithAlpha, BackgroundFill, MaintainAR);
    return true;
  }
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  TBLMetafile meta(FileName);
  const bool result = ImportMetafile(meta, Width, Height, WithAlpha, BackgroundFill, MaintainAR);
  Params().SetFilename(FileName);
  return result;
}

bool TPelmoraIO::ImportMetafile(const std::string& FileName, int32_t Width, int32_t Height, bool MaintainAR) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  const TColor emfBackground = settings != nullptr ? settings->EMFBackgroundColor() : vcl::clNone;
  const bool withAlpha = emfBackground == vcl::clNone;
  return ImportMetafile(FileName, Width, Height, withAlpha, withAlpha ? vcl::clWhite : emfBackground, MaintainAR);
}

bool TPelmoraIO::ImportMetafile(vcl::TStream& Stream, int32_t Width, int32_t Height, bool WithAlpha,
                                TColor BackgroundFill, bool MaintainAR) {
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  TBLMetafile meta(Stream);
  const bool result = ImportMetafile(meta, Width, Height, WithAlpha, BackgroundFill, MaintainAR);
  Params().SetFilename(std::string());
  return result;
}

bool TPelmoraIO::ImportMetafile(vcl::TMetafile& meta, int32_t Width, int32_t Height, bool WithAlpha,
                                TColor BackgroundFill, bool MaintainAR) {
  TColor background = 0;
  int32_t w = 0, h = 0;
  // This road asks for both sides.
  if (!StartMetafileImport(*this, meta.Width(), meta.Height(), static_cast<int64_t>(meta.Data().size()), Width, Height,
                           Width == 0 || Height == 0, BackgroundFill, MaintainAR, background, w, h,
                           {blfkNotThisFormat, "no WMF or EMF picture of any size", -1}))
    return false;
  meta.SetWidth(w);
  meta.SetHeight(h);

  TBLDibbitmap dib;
  if (!dib.AllocateBits(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 24)) {
    Fail(blfkTooLarge, "no memory for " + PixelSizeText(w, h));
    return false;
  }
  FillMetafileParams(Params(), !meta.Enhanced(), w, h);
  {
    vcl::TCanvas canvas(dib.HDC());
    canvas.Brush()->SetColor(background);
    canvas.Brush()->SetStyle(vcl::bsSolid);
    canvas.FillRect(vcl::Rect(0, 0, w, h));
    canvas.Draw(0, 0, &meta);
  }
  if (!meta.LastDrawSucceeded()) Fail(blfkDamaged, "the metafile's records do not play whole");
  fBLBitmap->CopyFromTDibBitmap(&dib);
  fBLBitmap->RemoveAlphaChannel(false, background);

  if (WithAlpha) {
    TBLDibbitmap keyed;
    if (keyed.AllocateBits(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 24)) {
      vcl::TCanvas canvas(keyed.HDC());
      canvas.Brush()->SetColor(GDIKeyColor);
      canvas.Brush()->SetStyle(vcl::bsSolid);
      canvas.FillRect(vcl::Rect(0, 0, w, h));
      canvas.Draw(0, 0, &meta);
      TBLBitmap* alpha = fBLBitmap->AlphaChannel();
      const int64_t rowLength = (static_cast<int64_t>(w) * 3 + 3) / 4 * 4;
      const auto* bits = static_cast<const uint8_t*>(keyed.Bits());
      for (int32_t y = 0; y < h; ++y) {
        // The section is bottom-up: its first row in memory is the last one.
        const uint8_t* p = bits + static_cast<int64_t>(h - 1 - y) * rowLength;
        auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
        for (int32_t x = 0; x < w; ++x, p += 3) a[x] = (p[0] == 1 && p[1] == 2 && p[2] == 3) ? 0 : 255;
      }
      alpha->SyncFull();
    } else {
      Fail(blfkTooLarge, "no memory for " + PixelSizeText(w, h));
    }
  }
  const bool result = !Aborting();
  Update();
  ClearModified(false);
  return result;
}

void TPelmoraIO::MergeMetafile(const std::string& FileName, int32_t x, int32_t y, int32_t Width, int32_t Height) {
  SetAborting(false);
  StartWork(blftBeforeOther);
  TFinishWorkGuard finish(*this, blftAfterOther);
  if (Width == 0 || Height == 0 || !ValidateBitmap(false, {}, false)) {
    SetAborting(true);
    return;
  }
  vcl::TMetafile meta;
  meta.LoadFromFile(FileName);
  const int64_t mw = meta.Width(), mh = meta.Height();
  // The size is checked before it divides anything.
  if (mw <= 0 || mh <= 0) {
    SetAborting(true);
    return;
  }
  int64_t w = Width, h = Height;
  if (Width < 0 && Height < 0) {
    w = mw;
    h = mh;
  } else if (Width < 0) {
    w = Height * mw / mh;
  } else if (Height < 0) {
    h = Width * mh / mw;
  }
  constexpr int64_t MaxSide = 16000;
  if (w > MaxSide || h > MaxSide) {
    if (w > h) {
      h = h * MaxSide / w;
      w = MaxSide;
    } else {
      w = w * MaxSide / h;
      h = MaxSide;
    }
  }
  if (w < 2 || h < 2) {
    SetAborting(true);
    return;
  }
  meta.SetTransparent(true);
  meta.SetWidth(static_cast<int32_t>(w));
  meta.SetHeight(static_cast<int32_t>(h));
  // The picture covers (x, y) .. (x + w - 1, y + h - 1); only the part
  // inside the image is copied out, drawn on and merged back.
  const int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(int64_t(x) + w - 1, fBLBitmap->Width());
  const int64_t bottom = std::min<int64_t>(int64_t(y) + h - 1, fBLBitmap->Height());
  if (left >= right || top >= bottom) {
    SetAborting(true);
    return;
  }
  const auto cw = static_cast<int32_t>(right - left), ch = static_cast<int32_t>(bottom - top);
  TBLDibbitmap dib;
  if (!dib.AllocateBits(static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), 24)) {
    SetAborting(true);
    return;
  }
  fBLBitmap->CopyToTDibBitmap(&dib, static_cast<int32_t>(left), static_cast<int32_t>(top), cw, ch);
  {
    vcl::TCanvas canvas(dib.HDC());
    canvas.Draw(static_cast<int32_t>(x - left), static_cast<int32_t>(y - top), &meta);
  }
  if (!meta.LastDrawSucceeded()) SetAborting(true);
  fBLBitmap->MergeFromTDibBitmap(&dib, static_cast<int32_t>(left), static_cast<int32_t>(top));
  Update();
}

bool TPelmoraIO::ReadMetafileParams(vcl::TStream& Stream) {
  SetAborting(false);
  if (!ReadMetafileParamsStream(Stream, Params())) Fail(blfkNotThisFormat, "no WMF or EMF picture of any size");
  return !Aborting();
}

bool ReadMetafileParamsStream(vcl::TStream& Stream, TIOParams& Params) {
  vcl::TMetafile meta;
  meta.LoadFromStream(Stream);
  FillMetafileParams(Params, !meta.Enhanced(), meta.Width(), meta.Height());
  return meta.Width() > 0 && meta.Height() > 0;
}

}  // namespace bl
