// The in-memory image every reader decodes into and every writer encodes
// from: size, one of the pixel formats, a palette, an optional alpha
// channel and the pixel storage, which is one of
//   - memory: one 64-byte aligned block, or fragments when no contiguous
//     block can be had;
//   - a temporary file, rows mapped into memory one at a time;
//   - a run-time bitmap (vcl::TBitmap) with its DIB section.
// The bitmap chooses between memory and the temporary file by size alone
// (MinFileSize); the run-time bitmap is chosen by the caller.
//
// Rows are addressed top-down whatever the storage: GetScanline(0) is the
// top row. The storage order is bottom-up for one memory block (like a
// DIB), top-down for fragments and the file, and upright for the run-time
// bitmap; Origin blboTOPLEFT reverses it.
//
// No lock: one thread at a time, except that rows of memory and run-time
// bitmap storage may be read from several threads at once. File rows live
// in the object (one mapped row, the GetRow list) and may not.
#pragma once

#include <cstdint>
#include <functional>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bitmap/file_types.h"
#include "bitmap/fill_types.h"
#include "bitmap/view_link.h"
#include "foundation/defs.h"
#include "foundation/progress.h"
#include "foundation/streams.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/objects.h"
#include "platform/rtl/sets.h"

namespace vcl {
class TIcon;
}

namespace bl {

class TBLVirtualBitmapProvider;
class TIOParams;
class TBLMask;
class TBLDibbitmap;
class TBLCanvas;
class TBLICC;
struct TBLRenderLUT;

enum TBLLocation : uint8_t { blMemory, blFile, blTBitmap };
enum TBLBitmapOrigin : uint8_t { blboBOTTOMLEFT, blboTOPLEFT };
enum TBLMemoryAllocator : uint8_t { blmaVCL, blmaSystem, blmaAuto };
enum TBLAlphaLocation : uint8_t { iaAlphaChannel, iaRGBA };
enum TBLDitherMethod : uint8_t { blOrdered, blThreshold, blDithering };
// One of the three channel offsets of the display adjustments.
enum TBLChannel : uint8_t { blcRed, blcGreen, blcBlue };
using TBLChannels = vcl::TSet<TBLChannel>;
// How a merge combines a source value s with the target value d.
enum TBLMergeMethod : uint8_t { blmmMax, blmmMin, blmmAdd, blmmSubtract, blmmReplaceWithSrc };
// Where the old image stays when the canvas is resized.
enum TBLHAlign : uint8_t { blhLeft, blhCenter, blhRight };
enum TBLVAlign : uint8_t { blvTop, blvCenter, blvBottom };
enum TBLAntialiasMode : uint8_t { blrNone, blrFast, blrBilinear, blrBicubic };

using TBLPixelFormats = vcl::TSet<TBLPixelFormat>;
using TBLNotifyEvent = std::function<void(vcl::TObject* Sender)>;
// Writes the pixel at SrcX, SrcY of a virtual bitmap to OutVal.
using TBLRenderVirtualPixelEvent = std::function<void(vcl::TObject* Sender, int32_t SrcX, int32_t SrcY, void* OutVal)>;

// Fill value of Allocate that leaves the pixels as they come.
inline constexpr double blNoFill = -1;
// Fill value of Allocate for white pixels with a transparent alpha channel.
inline constexpr double blWhiteTransparent = 0x1FFFFFFF;

// Test aid: with a byte value of 0..255 set, Allocate(blNoFill) of a new
// image fills every row byte with it instead of leaving memory as it comes.
// Loading a file twice with two different values shows any pixel a reader
// handed back without writing it. -1 (the default) turns it off.
void SetUnwrittenPixelFill(int32_t Value);
int32_t UnwrittenPixelFill();

// A bitmap as the conversions, the renderer and the resampler see it. Every
// operation of this base raises vcl::EAbstractError.
class TBLBaseBitmap : public vcl::TObject {
public:
  // Whether a mapped file row is read from the file ([bldRead]) and
  // written back when unmapped ([bldWrite]).
  TBLDataAccess Access() const { return fAccess; }
  void SetAccess(TBLDataAccess Value) { fAccess = Value; }

  virtual void* GetScanline(int32_t Row);
  virtual int32_t BitCount() const;
  virtual int32_t Height() const;
  virtual int32_t Width() const;
  virtual void SetWidth(int32_t Value);
  virtual void SetHeight(int32_t Value);
  virtual TBLPixelFormat PixelFormat() const;
  virtual int64_t RowLen() const;
  virtual TRGB* PaletteBuffer();
  virtual TRGB GetPalette(int32_t Index) const;
  virtual void SetPalette(int32_t Index, TRGB Value);
  virtual int32_t PaletteLength() const;
  virtual int32_t PaletteUsed() const;
  virtual void SetPaletteUsed(int32_t Value);
  virtual bool Allocate(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat, double FillValue,
                        int32_t Alpha);
  virtual bool Allocate(int32_t ImageWidth, int32_t ImageHeight, TColor FillColor, int32_t Alpha);
  virtual void Assign(vcl::TObject* Source);
  virtual void AssignImage(TBLBaseBitmap* Source);
  virtual void CopyPaletteTo(TBLBaseBitmap* Dest);

protected:
  TBLDataAccess fAccess{bldRead, bldWrite};
};

class TBLBitmap : public TBLBaseBitmap {
public:
  // Empty: blNull, 0 x 0, Location blFile, no storage.
  TBLBitmap();
  // The empty bitmap, then Allocate with the same arguments.
  TBLBitmap(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat, double FillValue,
            int32_t Alpha);
  // The empty bitmap, then a bl24RGB Allocate filled with FillColor.
  TBLBitmap(int32_t ImageWidth, int32_t ImageHeight, TColor FillColor, int32_t Alpha);
  // The empty bitmap, then Assign(Image); nullptr leaves it empty.
  explicit TBLBitmap(TBLBitmap* Image);
  explicit TBLBitmap(vcl::TBitmap* Image);
  explicit TBLBitmap(std::nullptr_t) : TBLBitmap() {}
  // The inclusive rectangle of Image, (Right - Left + 1) x (Bottom - Top +
  // 1) pixels in Image's pixel format with its alpha channel and palette.
  // What lies outside Image is 0, with alpha 0 when Image has alpha. An
  // empty or inverted rectangle, or nullptr, leaves the bitmap empty.
  TBLBitmap(TBLBitmap* Image, const TRect& Rect);
  // The same from a run-time bitmap, without alpha, in the format
  // PixelFormatFromVcl gives for it. The caller's bitmap is never
  // converted: formats without rows of their own are copied first.
  TBLBitmap(vcl::TBitmap* Image, const TRect& Rect);
  TBLBitmap(std::nullptr_t, const TRect&) : TBLBitmap() {}
  // The empty bitmap, then Read (unknown formats not probed).
  TBLBitmap(const std::string& FileName, TIOParams* IOParams);
  // A null file name would only reach std::string's null check.
  TBLBitmap(std::nullptr_t, TIOParams*) = delete;
  TBLBitmap(const void* Buffer, int32_t BufferSize, TIOFileType Format);
  // Writes a region copy back into the bitmap it was cut from (see
  // CreateROIBitmap) before anything is freed.
  ~TBLBitmap() override;
  TBLBitmap(const TBLBitmap&) = delete;
  TBLBitmap& operator=(const TBLBitmap&) = delete;

  // An alpha channel: IsAlpha set, bl8g pixels all 255, in ImageLocation
  // (memory in place of a run-time bitmap). Without Opaque the pixels are
  // left unset, for a caller that writes every one of them.
  static std::unique_ptr<TBLBitmap> CreateAsAlphaChannel(int32_t ImageWidth, int32_t ImageHeight,
                                                         TBLLocation ImageLocation, bool Opaque = true);

  // ---- Size and format (for run-time bitmap storage the readers first
  // take size and format over from the run-time bitmap)
  int32_t BitCount() const override;
  int32_t Height() const override;
  int32_t Width() const override;
  // The top-left corner stays; new pixels are not initialised. The alpha
  // channel follows.
  void SetWidth(int32_t Value) override;
  void SetHeight(int32_t Value) override;
  TBLPixelFormat PixelFormat() const override;
  // Converts the pixels in place.
  void SetPixelFormat(TBLPixelFormat Value);
  int64_t RowLen() const override;
  int32_t ChannelCount() const;
  // These three store the value and nothing else (for bitmaps whose pixels
  // come from elsewhere).
  void SetRowLen(int64_t Value) { fRowLen = Value; }
  void SetBitCount(int32_t Value) { fBitCount = Value; }
  void SetChannelCount(int32_t Value) { fChannelCount = Value; }
  // True when width, height, row length or bit count is 0.
  bool IsEmpty() const;
  // Width, then height, to 0.
  void Clear();
  // True when AllowedFormats is empty or holds the pixel format; otherwise,
  // with AutoConvert, converts to the first allowed format of the current
  // format's preference list (then the first allowed from bl32RGB down) and
  // answers True.
  bool CheckFormat(TBLPixelFormats AllowedFormats, bool AutoConvert);

  // ---- Storage
  // FillValue blNoFill (-1) leaves the pixels unfilled; blWhiteTransparent
  // (0x1FFFFFFF) gives white pixels and an alpha channel of 0; any other
  // value fills (see Fill). Alpha < 255 fills the alpha channel (created
  // when missing) with Alpha. Nothing is reallocated when size and format
  // stay, FillValue is -1 and Alpha 255: the pixels (and the alpha channel)
  // are kept. False, with a 0 x 0 bitmap, when no storage can be had; no
  // exception for that.
  bool Allocate(int32_t ImageWidth, int32_t ImageHeight, TBLPixelFormat ImagePixelFormat, double FillValue,
                int32_t Alpha) override;
  bool Allocate(int32_t ImageWidth, int32_t ImageHeight, TColor FillColor, int32_t Alpha) override;
  // Releases all pixel storage; pixel format, Location, Origin,
  // BitAlignment and MemoryAllocator stay.
  void FreeImage(bool FreeAlpha);

  TBLLocation Location() const { return fLocation; }
  // Moves the image into the other storage. False when it does not get
  // there: the storage refuses the format or cannot be had (the image then
  // stays where it was, whole), or the size rule keeps it in memory or in
  // the file.
  bool SetLocation(TBLLocation Value);
  TBLMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  // Frees the image first.
  void SetMemoryAllocator(TBLMemoryAllocator Value);
  // Images of more bytes than this go to the temporary file.
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t Value) { fMinFileSize = Value; }
  // Row alignment in bits: a positive multiple of 8 (other values are
  // ignored). Taken by memory storage (rows are copied over) and by a
  // bitmap without storage; file and run-time bitmap storage keep theirs.
  int32_t BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int32_t Value);
  // Moves the image into a run-time bitmap and returns that.
  vcl::TBitmap* VclBitmap();
  int32_t FragmentsCount() const { return fFragmentsCount; }
  int32_t RowsPerFragment() const { return fRowsPerFragment; }
  // The temporary-file store (file storage).
  const TBLFileBuffer& MemMap() const { return *fMemMap; }
  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }
  bool FullReallocate() const { return fFullReallocate; }
  void SetFullReallocate(bool Value) { fFullReallocate = Value; }
  bool EncapsulatedFromTBitmap() const { return fEncapsulatedFromTBitmap; }
  bool EncapsulatedFromMemory() const { return fEncapsulatedFromMemory; }
  TBLDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TBLDitherMethod Value) { fDefaultDitherMethod = Value; }

  // Shows the caller's run-time bitmap (not freed with this one). Formats
  // other than pf1bit, pf8bit, pf24bit and pf32bit are first set to
  // pf24bit, so that rows always have the length the pixel format says.
  void EncapsulateTBitmap(vcl::TBitmap* Obj, bool DoFreeImage);
  // Shows the caller's buffer: Height rows of RowLen bytes at the current
  // BitAlignment, bottom row first for blboBOTTOMLEFT. It stays the caller's.
  void EncapsulateMemory(void* Mem, int32_t BmpWidth, int32_t BmpHeight, TBLPixelFormat BmpPixelFormat,
                         bool DoFreeImage, TBLBitmapOrigin Origin);
  // The same over the caller's fragments: fragment f holds rows
  // f x RowsPerFragment onward, top row first.
  void EncapsulateFragmentedMemory(int32_t AFragmentsCount, int32_t ARowsPerFragment, void** Fragments,
                                   int32_t BmpWidth, int32_t BmpHeight, TBLPixelFormat BmpPixelFormat,
                                   bool DoFreeImage, TBLBitmapOrigin Origin);
  // Allocates SrcWidth x SrcHeight and copies the buffer's rows (its first
  // row is the top one for blboTOPLEFT, the bottom one otherwise), each the
  // smaller of SrcRowLen and RowLen bytes.
  void CopyFromMemory(const void* SrcBuffer, int32_t SrcWidth, int32_t SrcHeight, TBLPixelFormat SrcPixelFormat,
                      TBLBitmapOrigin SrcOrigin, int64_t SrcRowLen);
  // Takes size and format over from the run-time bitmap of such storage.
  void UpdateFromTBitmap();

  // ---- Rows. Row 0 is the top row; callers keep 0 <= Row < Height.
  // Memory and run-time bitmap rows: an address computation. File rows: the
  // one mapped row, valid until the next GetScanline, GetRow, UnmapAllRows
  // or FreeImage.
  void* GetScanline(int32_t Row) override;
  // Width pixels from column Col of row Row (for 1-bit formats the row start).
  virtual void* GetSegment(int32_t Row, int32_t Col, int32_t Width);
  // As GetScanline, but a file row gets a mapping of its own, valid until
  // FreeRow(Row), UnmapAllRows or FreeImage.
  virtual void* GetRow(int32_t Row);
  virtual void FreeRow(int32_t Row);
  // Unmaps every file row (written back where mapped for writing).
  void UnmapAllRows();
  // The lowest address of one memory block or of the run-time bitmap's
  // pixels; nullptr for fragments and the file.
  void* Memory() const;
  const std::vector<uint8_t*>& TBitmapScanlines() const { return fBitmapScanlines; }
  TBLBitmapOrigin Origin() const { return fOrigin; }
  // Reverses the storage order (pixels and alpha channel flipped): rows
  // read the same before and after.
  void SetOrigin(TBLBitmapOrigin Value);
  // Makes the run-time bitmap's canvas draw on the logical rows.
  void AdjustCanvasOrientation();
  const TBLRenderVirtualPixelEvent& OnRenderVirtualPixel() const { return fOnRenderVirtualPixel; }
  void SetOnRenderVirtualPixel(TBLRenderVirtualPixelEvent Value);
  TBLVirtualBitmapProvider* VirtualBitmapProvider() const { return fVirtualBitmapProvider.get(); }
  // The bitmap owns the provider.
  void SetVirtualBitmapProvider(std::unique_ptr<TBLVirtualBitmapProvider> Value);
  bool IsVirtual() const { return fIsVirtual; }

  // ---- Palette
  TRGB* PaletteBuffer() override;
  // Black outside the palette.
  TRGB GetPalette(int32_t Index) const override;
  // Ignored outside the palette.
  void SetPalette(int32_t Index, TRGB Value) override;
  int32_t PaletteLength() const override;
  int32_t PaletteUsed() const override { return fPaletteUsed; }
  void SetPaletteUsed(int32_t Value) override { fPaletteUsed = Value; }
  void CopyPaletteTo(TBLBaseBitmap* Dest) override;

  // Copies Source's rows into this bitmap's existing rows: the smaller of
  // both row lengths and heights; longer rows here get zeros after the copy.
  // File rows are mapped only as needed, read on the source side and
  // written on this side.
  void CopyRowsFrom(TBLBitmap& Source);

  // ---- Conversion (bitmap/conversion.cpp)
  // Converts Source's pixels into this bitmap, already allocated in its
  // target format at Source's size (nothing happens at another size or for
  // the same format). Source is only read; its alpha channel is copied.
  void CopyAndConvertFormat(TBLBitmap& Source);
  // Display window of gray images (both 0: none); conversions of bl8g and
  // bl16g to colour apply it.
  double BlackValue() const { return fBlackValue; }
  void SetBlackValue(double Value) { fBlackValue = Value; }
  double WhiteValue() const { return fWhiteValue; }
  void SetWhiteValue(double Value) { fWhiteValue = Value; }

  // ---- Fill
  // Every pixel to Value: a level for the gray formats (bl32f takes Value
  // itself, the others Trunc(Value)), a TColor for the colour formats.
  void Fill(double Value);

  // ---- Pixel access, fills and palette (bitmap/bitmap_pixels.cpp)
  // True when every palette entry is black; an empty palette is.
  bool IsPaletteNull() const;

  // Typed single pixels, x = column, y = row. The caller keeps both inside
  // the image and uses the accessor of the pixel format. Reads go through
  // GetSegment (a virtual bitmap renders the pixel); writes go to the row
  // and only ever clear Full: when a value below the maximum is written
  // (the CMYK and CIELab ones never do; bl32RGB ignores alpha).
  bool GetPixels_bl1g(int32_t x, int32_t y);  // set bit = white
  void SetPixels_bl1g(int32_t x, int32_t y, bool Value);
  uint8_t GetPixels_bl8(int32_t x, int32_t y);
  void SetPixels_bl8(int32_t x, int32_t y, uint8_t Value);
  uint16_t GetPixels_bl16g(int32_t x, int32_t y);
  void SetPixels_bl16g(int32_t x, int32_t y, uint16_t Value);
  float GetPixels_bl32f(int32_t x, int32_t y);
  void SetPixels_bl32f(int32_t x, int32_t y, float Value);
  TCMYK GetPixels_blCMYK(int32_t x, int32_t y);
  void SetPixels_blCMYK(int32_t x, int32_t y, TCMYK Value);
  TCIELab GetPixels_blCIELab(int32_t x, int32_t y);
  void SetPixels_blCIELab(int32_t x, int32_t y, TCIELab Value);
  TRGB GetPixels_bl24RGB(int32_t x, int32_t y);
  void SetPixels_bl24RGB(int32_t x, int32_t y, TRGB Value);
  TRGBA GetPixels_bl32RGB(int32_t x, int32_t y);
  void SetPixels_bl32RGB(int32_t x, int32_t y, TRGBA Value);
  TRGB48 GetPixels_bl48RGB(int32_t x, int32_t y);
  void SetPixels_bl48RGB(int32_t x, int32_t y, TRGB48 Value);
  // The pixel's address in its row (nullptr without a row).
  TRGB* GetPPixels_bl24RGB(int32_t x, int32_t y);
  TRGBA* GetPPixels_bl32RGB(int32_t x, int32_t y);
  TRGB48* GetPPixels_bl48RGB(int32_t x, int32_t y);
  // Any pixel format as colour: gray formats through the settings' gray
  // coefficients, CMYK and CIELab through their conversions. bl8p reads
  // the palette and ignores writes; bl1g writes leave Full alone.
  TRGB GetPixels(int32_t x, int32_t y);
  void SetPixels(int32_t x, int32_t y, TRGB Value);
  // The pixel's alpha: this bitmap's own value when it is an alpha channel,
  // the fourth byte for iaRGBA, otherwise the alpha channel's (created when
  // missing). SetAlpha clears Full on whichever bitmap it writes.
  uint8_t GetAlpha(int32_t x, int32_t y);
  void SetAlpha(int32_t x, int32_t y, uint8_t Value);

  // bl32RGB takes the whole value; other formats Fill(the colour). The
  // alpha channel (created unless the alpha lives in the pixels) gets the
  // value's alpha.
  void Fill(const TRGBA& Value);
  // The inclusive rectangle, clamped to the image; an empty one fills
  // nothing. Value as in Fill, but truncated for bl32f too; bl32RGB keeps
  // the fourth byte. Full stays, except that an alpha channel recomputes it.
  void FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double Value);
  // Values (levels, or colours for the colour formats) from StartValue at
  // the first column (row) to EndValue at the last, by MulDiv; a one-pixel
  // span takes StartValue.
  void GradientFill(double StartValue, double EndValue, TBLGradientDir Direction);
  void GradientFillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double StartValue, double EndValue,
                        TBLGradientDir Direction);
  // Fills of the alpha: this bitmap when it is an alpha channel, else its
  // alpha channel (created when missing). Scaled multiplies the present
  // alpha by Value / 255, rounded.
  void AlphaFill(uint8_t Value, bool Scaled);
  void AlphaFill(uint8_t StartValue, uint8_t EndValue, TBLGradientDir Direction);
  void AlphaFillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint8_t Value, bool Scaled);
  void AlphaFillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint8_t StartValue, uint8_t EndValue,
                     TBLGradientDir Direction);
  // Re-allocates the bitmap at iWidth x iHeight (below 1: the current
  // size) and draws the shape in the box inset by Margins through
  // BLCanvas: white background, or with AlphaFill transparent with the
  // shape's alpha in the alpha channel. Colour -1 is a random light colour;
  // FillColor -2 draws the shape into the alpha channel only (255 inside,
  // 0 outside) and leaves the image alone.
  void FillWithShape(TBLShape Shape, int32_t iWidth, int32_t iHeight, TColor BorderColor, int32_t BorderWidth,
                     TColor FillColor, bool AlphaFill, bool UsePreferedAR, int32_t Margins, double Opacity);

  // ---- Alpha channel
  // Creates the channel when missing; AlphaLocation becomes iaAlphaChannel.
  virtual TBLBitmap* AlphaChannel();
  // nullptr when there is none.
  virtual TBLBitmap* AlphaChannelOpt() const { return fAlphaChannel.get(); }
  // With Validate, a channel that is 255 everywhere is freed first.
  bool HasAlphaChannel(bool Validate);
  bool IsAlpha() const { return fIsAlpha; }
  void SetIsAlpha(bool Value) { fIsAlpha = Value; }
  // iaRGBA only while the pixel format is bl32RGB.
  TBLAlphaLocation AlphaLocation();

  // ---- Alpha channel, assignment and state (bitmap/bitmap_alpha.cpp)
  // Nothing for an alpha channel or an equal value. iaAlphaChannel on a
  // bl32RGB bitmap copies the fourth bytes into the channel (the format
  // stays); iaRGBA converts a non-empty image to bl32RGB and copies a
  // channel that is not all 255 into the fourth bytes.
  void SetAlphaLocation(TBLAlphaLocation Value);
  // Takes Value (owned from now on, IsAlpha set) in place of the channel.
  void ReplaceAlphaChannel(std::unique_ptr<TBLBitmap> Value);
  // Hands the channel to the caller (created first with CreateIfNotExists).
  std::unique_ptr<TBLBitmap> DetachAlphaChannel(bool CreateIfNotExists);
  // With Merge, bl24RGB pixels are first blended over BackgroundColor.
  void RemoveAlphaChannel(bool Merge, TColor BackgroundColor);
  // Brings the channel to bl8g at the image size (bicubic with AntiAlias),
  // or creates it; with ClearHiddenContent, pixels of alpha 0 go black.
  void SyncAlphaChannel(bool AntiAlias, bool ClearHiddenContent);
  // RGBAtoAlpha: the fourth bytes of a bl32RGB image into the channel
  // (then bl24RGB with UpdatePixelFormat). Otherwise the channel into the
  // fourth bytes (first converted to bl32RGB with UpdatePixelFormat).
  void SynchronizeRGBA(bool RGBAtoAlpha, bool UpdatePixelFormat);
  // bl24RGB with a channel: pixels whose alpha is in MinAlpha..MaxAlpha
  // get the colour.
  void SetColorFromAlpha(int32_t MinAlpha, int32_t MaxAlpha, TRGB RGB);
  void SetColorFromAlpha(int32_t MinAlpha, int32_t MaxAlpha, TColor Color);
  // Alpha of every pixel whose red, green and blue each lie in
  // [MinColor, MaxColor] becomes Alpha (bl24RGB and bl32RGB).
  void SetTransparentColors(TRGB MinColor, TRGB MaxColor, int32_t Alpha);
  void SetTransparentColors(TColor MinColor, TColor MaxColor, int32_t Alpha);
  void SetTransparentColors(TRGB Color, int32_t Tolerance, int32_t Alpha);
  // Softens the alpha channel's edges inward over about FeatherDepth
  // pixels (a Gaussian blur that never raises a pixel's alpha, so hidden
  // content stays hidden). Quick asks for a cheaper variant, which this
  // blur does not need. Nothing for an alpha channel, a bitmap without one
  // or a depth below 1.
  void FeatherAlphaEdges(int32_t FeatherDepth, bool Quick);

  // Assign(Source) = AssignEx(Source, True). Sources: TBLBitmap, and the
  // run-time TBitmap, TIcon (with its transparency), TImage, TPicture and
  // any other TGraphic (drawn, see CopyTGraphicToBitmap); nullptr does
  // nothing; other objects raise EBLException "Invalid Source". From a
  // TBLBitmap the pixels, alpha channel (removed when the source has none),
  // palette and display attributes are copied; the parameters with
  // AssignParams. Location stays this bitmap's. Run-time graphics keep a
  // 32-bit format only when the owning view's I/O component (or else this
  // bitmap's own parameters) asks for the native pixel format.
  void Assign(vcl::TObject* Source) override;
  void AssignEx(vcl::TObject* Source, bool AssignParams);
  // Pixels, palette and colour map only; this bitmap's alpha channel stays.
  void AssignImage(TBLBaseBitmap* Source) override;
  // The inclusive rectangle of a TBLBitmap or TBitmap source; an inverted
  // rectangle or another source does nothing.
  void AssignRect(vcl::TObject* Source, const TRect& SourceRect, bool AssignParams);
  // Into a TBLBitmap or TBitmap: MaxW, MaxH both < 0 give exactly -MaxW x
  // -MaxH; either < 1 the own size; else fitted into MaxW x MaxH, shrinking
  // only. A TImage or TPicture gets its picture's bitmap at this bitmap's
  // own size. Other objects raise "Invalid Destination"; nullptr does
  // nothing.
  void AssignTo(vcl::TObject* Dest, int32_t MaxW, int32_t MaxH, TResampleFilter Filter);
  void AssignTo(vcl::TObject* Dest, double Scale, TResampleFilter Filter);

  // Exchanges the images of the two bitmaps without notification.
  void Swap(TBLBitmap* Target);
  // A stack of copies: RestoreState puts the last saved image back.
  void SaveState();
  void RestoreState();
  int32_t SavedStatesCount() const { return static_cast<int32_t>(fSavedBitmaps.size()); }

  // The view this bitmap belongs to (not owned); UpdateOwner tells it.
  TBLViewLink* Owner() const { return fOwner; }
  void SetOwner(TBLViewLink* Value) { fOwner = Value; }
  void UpdateOwner(TBLUpdateReason aUpdateReason);
  // The bitmap's own I/O parameters (created with Params()).
  bool ParamsEnabled() const { return fIOParams != nullptr; }
  void SetParamsEnabled(bool Value);
  TIOParams& Params();

  // Loads and saves through a temporary I/O component. False when it
  // reports Aborting; its exceptions pass.
  bool Read(const std::string& FileName, TIOParams* IOParams, bool bCheckUnknown);
  bool Read(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams);
  bool Read(const void* Buffer, int32_t BufferSize, TIOFileType FileType, TIOParams* IOParams);
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown) { return Read(FileName, nullptr, bCheckUnknown); }
  bool LoadFromStream(vcl::TStream& Stream, TIOFileType ImageFormat) { return Read(Stream, ImageFormat, nullptr); }
  bool LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType ImageFormat) {
    return Read(Buffer, BufferSize, ImageFormat, nullptr);
  }
  // A resource of a Windows program file: ResName ("INTRESOURCE:n" or a
  // name) or ResID, of type ResType (a type text or friendly word such as
  // "Bitmap"), read as a stream with IsResource set. False when the file or
  // the resource is missing or does not load.
  bool LoadFromResource(const std::string& ModulePath, const std::string& ResName, const std::string& ResType,
                        TIOFileType Format);
  bool LoadFromResource(const std::string& ModulePath, int32_t ResID, const std::string& ResType, TIOFileType Format);
  // FileType -1 leaves the choice to the I/O component.
  bool Write(const std::string& FileName, TIOFileType FileType, TIOParams* IOParams);
  bool Write(const std::string& FileName, TIOParams* IOParams) { return Write(FileName, -1, IOParams); }
  bool Write(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams);
  bool SaveToFile(const std::string& FileName, TIOFileType ImageFormat) { return Write(FileName, ImageFormat, nullptr); }
  bool SaveToStream(vcl::TStream& Stream, TIOFileType ImageFormat) { return Write(Stream, ImageFormat, nullptr); }
  // "image/<extension>;base64,<text>"; empty when the image cannot be saved.
  std::string GetAsBase64();
  // "image/<suitable extension of FileType's row>;base64,<Base64>" without
  // a closing line break; JPEG's row for an unknown type; empty for "".
  static std::string Base64ImageText(TIOFileType FileType, const std::string& Base64);
  // Raises EBLException "Read Error" when Value does not load.
  void SetAsBase64(const std::string& Value);
  const std::string& Filename() const { return fFilename; }
  TIOFileType FileType() const { return fFileType; }
  bool WicFastLoading() const { return fWicFastLoading; }
  void SetWicFastLoading(bool Value) { fWicFastLoading = Value; }
  bool IsResource() const { return fIsResource; }
  void SetIsResource(bool Value) { fIsResource = Value; }

  // ---- Display adjustments and rendering (bitmap/render.cpp)
  // Offsets added to red, green and blue when rendering with
  // EnableChannelOffset; the contrast (0 none, above 0 more, below 0 less);
  // the colour map applied last to every rendered pixel (empty = none).
  int32_t GetChannelOffset(TBLChannel Ch) const { return fChannelOffset[Ch]; }
  void SetChannelOffset(TBLChannel Ch, int32_t Value) { fChannelOffset[Ch] = Value; }
  bool EnableChannelOffset() const { return fEnableChannelOffset; }
  void SetEnableChannelOffset(bool Value) { fEnableChannelOffset = Value; }
  int32_t Contrast() const { return fContrast; }
  void SetContrast(int32_t Value) { fContrast = Value; }
  const std::vector<TRGB>& ColorMap() const { return fColorMap; }
  // Copies Map; an empty Map clears the colour map.
  void AssignColorMap(const std::vector<TRGB>& Map) { fColorMap = Map; }
  // The mask that limits the adjustments (nullptr: none). The bitmap owns it.
  TBLMask* GetAdjustmentsMask() const { return fAdjustmentsMask.get(); }
  void SetAdjustmentsMask(std::unique_ptr<TBLMask> Value);
  // The pixels' own ICC profile (empty unless a reader set one) and the
  // profile rendering converts to (the built-in sRGB), both made on first use.
  TBLICC* ColorProfile();
  TBLICC* RenderColorProfile();

  // Draws the rectangle (xSrc, ySrc, dxSrc, dySrc) of this bitmap into the
  // rectangle (xDst, yDst, dxDst, dyDst) of Dest, which must be bl24RGB
  // (EBLException "Dest bitmap must be bl24RGB" otherwise). Both rectangles
  // may reach outside their bitmaps; they are clipped together. UpdRect
  // (destination coordinates, inclusive; nullptr for none) limits what is
  // drawn. XLUT and YLUT: a caller's tables are used as they are; empty
  // ones are built and, with FreeTables False, handed back for the next
  // call. Transparency 0..255 and Opacity 0..1 weigh the source; with
  // EnableAlpha the alpha channel (or the fourth byte of bl32RGB) does too.
  // SolidBackground lets a row that repeats the previous source row be
  // copied from the previous destination row.
  void RenderToTBLBitmap(TBLBitmap* Dest, std::unique_ptr<TBLRenderLUT>& XLUT, std::unique_ptr<TBLRenderLUT>& YLUT,
                         const TRect* UpdRect, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                         int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, bool EnableAlpha,
                         bool SolidBackground, int32_t Transparency, TResampleFilter Filter, bool FreeTables,
                         TBLRenderOperation RenderOperation, double Opacity);
  // RenderToTBLBitmap without tables and update rectangle, SolidBackground
  // False.
  void RenderToTBLBitmapEx(TBLBitmap* Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                           int32_t ySrc, int32_t dxSrc, int32_t dySrc, bool bEnableAlpha, int32_t Transparency,
                           TResampleFilter Filter, TBLRenderOperation RenderOperation, double Opacity);
  // Alpha enabled, opacity 1, bllNormal.
  void DrawToTBLBitmap(TBLBitmap* Dest, int32_t XDest, int32_t YDest);
  void DrawToTBLBitmap(TBLBitmap* Dest, int32_t XDest, int32_t YDest, const TBLRectangle& SrcRect);
  void DrawToTBLBitmap(TBLBitmap* Dest, const TBLRectangle& DestRect, const TBLRectangle& SrcRect,
                       TResampleFilter Filter);
  void DrawToTBLBitmap(TBLBitmap* Dest, int32_t XDest, int32_t YDest, int32_t Transparency,
                       TBLRenderOperation RenderOperation);
  // Into a 24-bit run-time bitmap, shown as a bitmap without copying.
  void RenderToTBitmap(vcl::TBitmap* Dest, std::unique_ptr<TBLRenderLUT>& XLUT, std::unique_ptr<TBLRenderLUT>& YLUT,
                       const TRect* UpdRect, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                       int32_t ySrc, int32_t dxSrc, int32_t dySrc, bool EnableAlpha, bool SolidBackground,
                       int32_t Transparency, TResampleFilter Filter, bool FreeTables,
                       TBLRenderOperation RenderOperation, double Opacity);
  void RenderToTBitmapEx(vcl::TBitmap* Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                         int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t Transparency, TResampleFilter Filter,
                         TBLRenderOperation RenderOperation, double Opacity);
  // Through a 24-bit copy of the canvas area, drawn back afterwards.
  void RenderToCanvasWithAlpha(vcl::TCanvas* Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                               int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t Transparency,
                               TResampleFilter Filter, TBLRenderOperation RenderOperation, double Opacity);
  void DrawToCanvasWithAlpha(vcl::TCanvas* DestCanvas, int32_t xDst, int32_t yDst, int32_t Transparency,
                             double Opacity);
  // Scaled drawing for printing: the whole bitmap into the rectangle, with
  // an alpha channel blended over BackgroundColor (on a copy; the bitmap
  // stays as it is). Gamma 0 or 1: none.
  void RenderToCanvas(vcl::TCanvas* DestCanvas, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                      TResampleFilter Filter, double Gamma, TColor BackgroundColor, bool MaintainAR);
  void RenderToCanvas(vcl::TCanvas* DestCanvas, const TRect& DestRect, TResampleFilter Filter, double Gamma,
                      TColor BackgroundColor, bool MaintainAR);
  void DrawToCanvas(vcl::TCanvas* DestCanvas, int32_t xDst, int32_t yDst);
  // A stretch into a bl24RGB Dest that writes Trunc(Transparency * Opacity)
  // (limited by the source's alpha) into Dest's alpha channel instead of
  // blending.
  void StretchRectTo(TBLBitmap* Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
                     int32_t ySrc, int32_t dxSrc, int32_t dySrc, TResampleFilter Filter, int32_t Transparency,
                     double Opacity);

  // ---- Copies between bitmaps and merging (bitmap/bitmap_copy.cpp)
  // Rectangles are a corner and a size, clipped against both bitmaps.
  // CopyToEx with blmmReplaceWithSrc and no ellipse.
  void CopyRectTo(TBLBitmap* Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY, int32_t RectWidth,
                  int32_t RectHeight, bool CopyAlpha);
  // A negative corner on either side moves the other side's corner by the
  // same amount; a rectangle outside either bitmap copies nothing. Pairs:
  // equal formats (bytes; bl8p takes the palette when the copy covers all
  // of Dest or Dest's palette is all black), bl1g into bl24RGB, and a
  // virtual source into bl24RGB; others copy nothing. With CopyAlpha and a
  // source alpha channel, that is copied (blmmReplaceWithSrc) or merged
  // into Dest's, which stays Full only when both were; Dest being an alpha
  // channel itself has none and gets no alpha. EllipticalCopy copies per
  // row only the centred run of the ellipse inscribed in the clipped
  // rectangle.
  void CopyToEx(TBLBitmap* Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY, int32_t RectWidth,
                int32_t RectHeight, bool CopyAlpha, TBLMergeMethod AlphaMerge, bool EllipticalCopy);
  // bl8g into bl8g only, clipped as CopyToEx; MergePercent scales the
  // source for blmmAdd, blmmSubtract and blmmReplaceWithSrc (rounded half
  // to even). Any other pair copies this bitmap into Dest's alpha channel.
  void MergeRectTo(TBLBitmap* Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY, int32_t RectWidth,
                   int32_t RectHeight, TBLMergeMethod MergeMethod, double MergePercent, bool EllipticalMerge);
  // MergeRectTo between the two alpha channels (created when missing).
  void MergeAlphaRectTo(TBLBitmap* Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY, int32_t RectWidth,
                        int32_t RectHeight, TBLMergeMethod MergeMethod, double MergePercent);
  // Blends Bitmap (bl24RGB with its alpha channel, or bl32RGB with the
  // alpha in its fourth bytes) over this bitmap (bl24RGB, or bl32RGB whose
  // alpha may be the fourth byte); other sources raise EBLException
  // "Unsupported pixel format", other targets are left alone. DstWidth,
  // DstHeight -1: Bitmap's size; with Resample a different size resamples
  // Bitmap first, otherwise they only limit the area. Transparency 0..255
  // caps the source alpha, Opacity scales it; Operation mixes the colours.
  void MergeWithAlpha(TBLBitmap* Bitmap, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                      int32_t Transparency, TResampleFilter ResampleFilter, TBLRenderOperation Operation,
                      bool Resample, int32_t SrcX, int32_t SrcY, double Opacity);
  // Masks: 1-bit <-> bl1g, 8-bit <-> bl8g, rows as they are (Full goes
  // along). A bl24RGB bitmap gives an 8-bit mask of gray div 4 (0..63).
  // nullptr fills this bitmap white (255). Other formats and depths do
  // nothing.
  void CopyFromTBLMask(TBLMask* Source);
  void CopyToTBLMask(TBLMask* Dest);
  // Dest becomes the mask's bounding box of this bitmap (same format): the
  // pixels inside the mask, the others Background, or without Background
  // this bitmap's own; Dest's alpha channel becomes the source alpha
  // limited by the mask. An empty or missing mask does nothing.
  void CopyWithMask1(TBLBitmap* Dest, TBLMask* SourceMask, TColor Background);
  void CopyWithMask1(TBLBitmap* Dest, TBLMask* SourceMask);
  // The pixels (and alpha) under DestMask, read relative to its box, are
  // written at their mask positions in Dest.
  void CopyWithMask2(TBLBitmap* Dest, TBLMask* DestMask);
  // Width and height equal, and aPixelFormat blNull or equal.
  bool IsSize(int32_t aWidth, int32_t aHeight, TBLPixelFormat aPixelFormat) const;
  // This bitmap when IsSize holds, else its one cached copy at that size and
  // format (owned by this bitmap, valid until the next call; never freed by
  // callers).
  TBLBitmap* GetAtSize(int32_t aWidth, int32_t aHeight, TBLPixelFormat aPixelFormat, bool Recreate,
                       bool ApplyFilter);

  // ---- Exchange with run-time bitmaps, masks, DIBs and image lists; canvas (bitmap/bitmap_exchange.cpp)
  // Dest becomes a copy: bl1g as a monochrome pf1bit, bl8p as pf8bit with
  // the palette, bl8g, bl16g (high bytes) and bl32f (Trunc(v x 255),
  // limited to 0..255) as pf8bit with a gray ramp, bl24RGB as pf24bit,
  // bl32RGB as pf32bit. With AlphaToRGBA a bl24RGB image with an alpha
  // channel first becomes bl32RGB with the alpha in the fourth bytes (this
  // bitmap changes). blCMYK, bl48RGB and blCIELab raise EBLException
  // "<CMYK|RGB48|CIELab> to TBitmap not supported", Dest untouched.
  void CopyToTBitmap(vcl::TBitmap* Dest, bool AlphaToRGBA);
  // Memory and file storage take Source's pixels: pf1bit as bl1g when
  // monochrome, else as bl8p with its two colours; pf4bit and pf8bit as
  // bl8p; pf15bit, pf16bit (fields scaled to 0..255), pf24bit and pfDevice
  // as bl24RGB; pf32bit as bl32RGB with the alpha in the fourth bytes.
  // Run-time bitmap storage copies Source into its run-time bitmap, first
  // converting Source itself to pf24bit unless it is pf1bit, pf24bit or
  // pf32bit. With SyncRGBA a bl32RGB result moves its fourth bytes into the
  // alpha channel and becomes bl24RGB.
  void CopyFromTBitmap(vcl::TBitmap* Source, bool SyncRGBA);
  // bl1g, bl8g or bl24RGB of the section's size and rows (1, 8 or 24 bits;
  // run-time bitmap storage takes 1 and 24). nullptr only notifies.
  void CopyFromTDibBitmap(TBLDibbitmap* Source);
  // The rectangle at source_x, source_y of at most the section's size into
  // its top-left corner; only the part inside this bitmap is copied, and
  // only between bl1g and a 1-bit section or bl24RGB and a 24-bit one.
  void CopyToTDibBitmap(TBLDibbitmap* Dest, int32_t source_x, int32_t source_y, int32_t sourceWidth,
                        int32_t sourceHeight);
  // The section's pixels at x, y, clipped to this bitmap; formats as above.
  void MergeFromTDibBitmap(TBLDibbitmap* Source, int32_t x, int32_t y);
  // From a packed DIB (see CopyDIBToBitmap): a global memory block, or a
  // header block (header, masks, colour table) of InfoSize bytes and the
  // pixels apart from it. A DIB that does not decode leaves the bitmap
  // empty.
  void CopyFromDIB(gdi::HGLOBAL Source);
  void CopyFromDIB(const void* BitmapInfo, int64_t InfoSize, const void* Pixels, int64_t PixelsSize);
  // A packed DIB of the image or of the rectangle x1 .. x2 - 1, y1 .. y2 - 1
  // (see _CopyBitmaptoDIBEx), at the resolution of the bitmap's own
  // parameters when enabled, else the global default. The caller owns it.
  gdi::HGLOBAL CreateDIB();
  gdi::HGLOBAL CreateDIB(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  // The resolution an exported copy carries: the bitmap's own parameters
  // when enabled, else the global default (300 without settings).
  void ExportDpi(int32_t& DpiX, int32_t& DpiY);
  // Alpha32Bit: the alpha moves into the fourth bytes (this bitmap becomes
  // bl32RGB) and the image is added without a mask. Otherwise the image is
  // added with a mask made from the alpha channel: EBLException "Invalid
  // Alpha channel" without a bl8g one.
  void AddToImageList(vcl::TImageList* Dest, bool Alpha32Bit);
  // Over the program's clipboard (foundation/clipboard.h; defined in
  // io/bitmap_clipboard.cpp, through foundation/upward_routes.h): the image as plain 32-bit rows at DpiX x DpiY
  // (values below 1: the bitmap's own or the default resolution), with the
  // raw form (IncludePelmoraFormat) and PNG on request. Paste takes the raw
  // form, else PNG, else the plain image; a failed paste leaves the image
  // as it was. Both answer False without a clipboard or when a form cannot
  // be made or nothing on the clipboard loads.
  bool CopyToClipboard(bool IncludePelmoraFormat, bool IncludePNGFormat, int32_t DpiX, int32_t DpiY);
  bool PasteFromClipboard();
  // The run-time bitmap's canvas; memory and file images first move into a
  // run-time bitmap (blNull becoming bl24RGB). nullptr when the image cannot
  // live there.
  vcl::TCanvas* Canvas();
  // The anti-aliased drawing canvas over Canvas (the image moves into a
  // run-time bitmap first), made on first use and owned by the bitmap. A
  // 32-bit image's fourth byte is composed as straight alpha. The canvas is
  // dropped, and made again on the next call, whenever the run-time bitmap
  // or its pixels are replaced: do not keep the pointer across such
  // changes. nullptr when the image cannot live in a run-time bitmap.
  TBLCanvas* BLCanvas();
  // -1 until SetCanvasCurrentAlpha first runs.
  int32_t CanvasCurrentAlpha() const { return fCanvasCurrentAlpha; }
  // Prepares the canvas to draw alpha values: on first use the image moves
  // into a run-time bitmap as bl8g; a Value other than -1 becomes the pen
  // and brush colour (gray Value, palette-relative).
  void SetCanvasCurrentAlpha(int32_t Value);

  // ---- Value stretching and display adjustments (bitmap/bitmap_adjust.cpp)
  // The baking operations below change only the pixels inside the
  // adjustments mask when it is set and not empty; each then resets the
  // setting it baked, calls Changed and tells the owner (blurImageEdited).
  // BlackValue and WhiteValue become the smallest and largest sample of a
  // bl8g, bl16g, bl24RGB, bl32f or bl48RGB image (each channel counts);
  // other formats and an empty image keep both.
  void AutoCalcBWValues();
  // Maps BlackValue .. WhiteValue onto the full range of bl8g, bl16g and
  // bl24RGB (Floor of the position, 0 at or below black, the maximum above
  // white) and linearly onto 0..1 for bl32f, clamped. Nothing happens when
  // both values are equal; other formats keep their pixels.
  void StretchValues();
  // bl32f: the finite samples' minimum .. maximum onto 0..1 (an image that
  // already spans exactly 0..1, or holds one value, stays).
  void Normalize();
  // Bakes Contrast into bl24RGB, bl32RGB (fourth byte untouched) and
  // bl48RGB pixels.
  void FixContrast();
  // Bakes the three channel offsets into bl24RGB, bl32RGB and bl48RGB
  // pixels, limited to the channel's range.
  void FixChannelOffset();
  // Through TPelmoraProc with this bitmap's OnProgress, then Changed: every
  // channel inverted, or only the given ones of the colour formats; gray
  // levels in the same pixel format.
  void Negative();
  void Negative(TBLChannels Ch);
  void ConvertToGray();
  // The effects applied when the bitmap is shown. None exist in this
  // library, so the list stays empty; it keeps its Enabled flag.
  class TBLEffectsList {
  public:
    explicit TBLEffectsList(TBLBitmap* AOwner) : fOwner(AOwner) {}
    TBLBitmap* Owner() const { return fOwner; }
    bool Enabled() const { return fEnabled; }
    void SetEnabled(bool Value) { fEnabled = Value; }

  private:
    TBLBitmap* fOwner;
    bool fEnabled = false;
  };
  // Created on first use, owned by the bitmap.
  TBLEffectsList* EffectsChain();
  // False without a list; setting a different value creates the list.
  bool EffectsChain_Enabled() const { return fEffectsChain != nullptr && fEffectsChain->Enabled(); }
  void SetEffectsChain_Enabled(bool Value);

  // ---- Region copies, cached copies and geometry (bitmap/bitmap_geometry.cpp)
  // Rectangles are inclusive.
  // A copy of Rect (ordered first) that writes itself back at Rect's
  // corner when it is freed. With PerformAlphaCompositing it starts as a
  // transparent bl32RGB image (zeros) and is blended over this bitmap;
  // otherwise it is the rectangle with its alpha channel, converted to
  // ROIPixelFormat (blNull keeps the format), and is copied back in this
  // bitmap's format (for bl8p to the nearest colours of this palette). A
  // copy freed after this bitmap writes nothing.
  std::unique_ptr<TBLBitmap> CreateROIBitmap(const TRect& Rect, TBLPixelFormat ROIPixelFormat,
                                             bool PerformAlphaCompositing);
  // A drawing canvas over a bl24RGB region copy of Rect (the whole image
  // without Rect), translated so that the caller draws in this bitmap's
  // coordinates; freeing it writes the drawing back (nothing when this
  // bitmap went first). With PerformAlphaCompositing the copy starts
  // transparent, drawing replaces its pixels (source copy) and what was
  // drawn is blended over this bitmap.
  std::unique_ptr<TBLCanvas> CreateROICanvas(const TRect& Rect, bool AntiAlias, bool UseGDIPlus,
                                                   bool PerformAlphaCompositing);
  std::unique_ptr<TBLCanvas> CreateROICanvas(bool AntiAlias, bool UseGDIPlus, bool PerformAlphaCompositing);
  // A 24- or 32-bit run-time bitmap of the image for display, owned by
  // this bitmap: Width x Scale by Height x Scale (rounded), or the size
  // fitted into MaxW x MaxH (both > 0) when that is not larger. Kept and
  // returned again until a call with another ID or size.
  vcl::TBitmap* GetAsTempBitmap(int32_t ID, int32_t MaxW, int32_t MaxH, double Scale);
  // New canvas size; the old image is placed by the alignment and the new
  // area is BackgroundValue (as FillRect), its alpha FillAlpha (the alpha
  // channel is created when the canvas grows and FillAlpha < 255).
  // BackgroundValue 0x1FFFFFFF makes the new area transparent. EBLException
  // "Invalid size" for a negative side.
  void Resize(int32_t NewWidth, int32_t NewHeight, double BackgroundValue, int32_t FillAlpha, TBLHAlign HorizAlign,
              TBLVAlign VertAlign);
  // An integer background would make the call above and the one below
  // equally good matches.
  void Resize(int32_t NewWidth, int32_t NewHeight, int32_t BackgroundValue, int32_t FillAlpha, TBLHAlign HorizAlign,
              TBLVAlign VertAlign) {
    Resize(NewWidth, NewHeight, static_cast<double>(BackgroundValue), FillAlpha, HorizAlign, VertAlign);
  }
  // Adds (negative: removes) columns and rows at each side.
  void Resize(int32_t AddLeft, int32_t AddTop, int32_t AddRight, int32_t AddBottom, double BackgroundValue,
              int32_t FillAlpha);
  // Moves the pixels of (x1, y1)-(x2, y2) (the part inside the image) to
  // DstX, DstY; with FillSource the source area becomes BackgroundValue
  // first. The alpha channel stays.
  void MoveRegion(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t DstX, int32_t DstY, double BackgroundValue,
                  bool FillSource);
  void Flip(TFlipDir Dir);
  // RotateEx with this bitmap's OnProgress and itself as Sender.
  void Rotate(double Angle, TBLAntialiasMode AntiAliasMode, TColor BackgroundColor);
  // Rotates by Angle degrees (anticlockwise), the canvas grown to hold the
  // turned image, the uncovered area BackgroundColor. With an alpha
  // channel, or BackgroundColor 0x1FFFFFFF, the alpha is rotated along and
  // the uncovered area is transparent. Smoothed, an alpha that varies
  // weights the blended colours (any antialias mode), so colours hidden
  // under transparent pixels do not show at the edges.
  void RotateEx(double Angle, TBLAntialiasMode AntialiasMode, TColor BackgroundColor,
                const TBLProgressEvent& OnProgress, vcl::TObject* Sender);
  // The size as CalcResampleSize makes it (-1 keeps the proportion, 0 the
  // side); with ShrinkOnly only when both sides get smaller.
  void Resample(int32_t NewWidth, int32_t NewHeight, TResampleFilter FilterType, bool MaintainAspectRatio,
                bool ShrinkOnly);
  // Both sides times ScaleBy, rounded; nothing for 0.
  void Resample(double ScaleBy, TResampleFilter FilterType);
  // The image becomes (x1, y1)-(x2, y2); what lies outside the image is
  // FillColor with alpha 255, or with FillColor 0x1FFFFFFF zeros with alpha
  // 0. An inverted rectangle does nothing.
  void Crop(int32_t x1, int32_t y1, int32_t x2, int32_t y2, TColor FillColor);
  void Crop(const TRect& Rect, TColor FillColor);
  // Rect turned by Rotation degrees about its centre. Blended colours are
  // weighted by an alpha that varies, as in RotateEx; so are those below.
  void Crop(const TRect& Rect, double Rotation, TBLAntialiasMode AntialiasMode);
  // Four corners mapped by perspective onto a rectangle.
  void Crop(std::span<const TDPoint> Quadrilater);
  // Crops to the alpha values above MaxAlpha; False (nothing done) when
  // there are none.
  bool CropAlpha(TRect& CropRect, int32_t MaxAlpha);
  bool CropAlpha(int32_t MaxAlpha);
  // Crops to the content: the alpha above Tolerance for Background
  // 0x1FFFFFFF, else what differs from Background. Returns the rectangle
  // (Right, Bottom -1: nothing found, nothing done).
  TRect AutoCrop(int32_t Tolerance, TColor Background, double CropThreshold);
  // Joins two bitmaps (nullptr: this one) into this one; returns the
  // overlap removed, in pixels.
  int32_t JoinBitmaps(TBLBitmap* Source1, TBLBitmap* Source2, bool JoinVertically, TColor BGColor,
                      bool StripOverlap, double MinEquality, bool Exhaustive, double Coverage);

  // ---- Raw stream form, hashing and content tests (bitmap/bitmap_raw.cpp)
  // The raw form "TBLBITMAPRAW": header, palette and display settings, the
  // rows top first at BitAlignment (padding written as zeros), HasAlpha,
  // then the alpha channel's rows at 32-bit alignment and its Full flag.
  // The number of bytes SaveRawToBufferOrStream writes.
  int64_t CalcRawSize();
  // Writes the raw form into Buffer (BufferSize bytes) or, without a
  // Buffer, into Stream at its position; with StreamHasSize the stream is
  // grown once to hold all of it. Returns the bytes written: CalcRawSize()
  // on success; 0 for a Buffer smaller than that (nothing is written) or
  // neither target; fewer when the stream stops taking bytes.
  int64_t SaveRawToBufferOrStream(void* Buffer, int64_t BufferSize, vcl::TStream* Stream, bool StreamHasSize);
  // Reads a raw form from Buffer (BufferSize bytes) or, without a Buffer,
  // from Stream at its position; forms of version 13609 and below too. Rows
  // are taken at the form's own row length. True clears Modified. False,
  // with an empty bitmap, for anything but a whole, valid form of at least
  // one pixel; the display settings then stay.
  bool LoadRawFromBufferOrStream(const void* Buffer, int64_t BufferSize, vcl::TStream* Stream);
  // The lower-case hexadecimal digest under the hashing service's Algorithm
  // (crypto::CALG_MD5 ...): SampleCount <= 0 hashes the pixel bytes of
  // every row, bottom row first, without padding; SampleCount > 0 hashes
  // that many single bytes spread over the rows. A bl8p image adds its
  // palette. With IncludeAlpha an alpha channel follows, hashed the same
  // way. Raises EBLException when the algorithm is not available.
  void GetHash(int32_t Algorithm, int32_t SampleCount, std::string& Hash, bool IncludeAlpha);
  // Same size, format and presence of an alpha channel, and the same MD5
  // of the pixel bytes (and of the alpha channels').
  bool Equals(TBLBitmap* Bitmap);
  // The tests look at the pixel bytes of every row, the unused bits of a
  // last partial byte included; an empty bitmap passes each of them.
  // Recomputes and returns Full: every byte is 255.
  bool SyncFull();
  // Every byte is 0.
  bool IsAllBlack();
  // Every byte equals the first byte of row 0.
  bool IsBlank();
  // |R - B| and |B - G| are at most Tolerance for every palette entry of
  // bl8p and every pixel of bl24RGB, bl32RGB (fourth byte ignored) and
  // bl48RGB (16-bit values); True for the other formats.
  bool IsGrayScale(int32_t Tolerance);

  // ---- Moving an image and change notification
  // Moves the image into Target without copying pixels; this bitmap is
  // left empty (Location and BitAlignment stay).
  void SwitchTo(TBLBitmap* Target);
  void Changed();
  bool Modified() const { return fModified; }
  void SetModified(bool Value);
  bool ModifiedUpdateLayer() const { return fModified_UpdateLayer; }
  void SetModifiedUpdateLayer(bool Value) { fModified_UpdateLayer = Value; }
  const TBLNotifyEvent& OnChanged() const { return fOnChanged; }
  void SetOnChanged(TBLNotifyEvent Value) { fOnChanged = std::move(Value); }
  const TBLProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TBLProgressEvent Value) { fOnProgress = std::move(Value); }

private:
  // The conversions replace a bitmap's storage with converted pixels.
  friend struct TBLConversionAccess;
  // The loads and saves of io/bitmap_io.cpp, reached through the upward
  // routes, keep the file name and type the component found.
  friend struct TBLBitmapIO;

  // Refreshes the fields from the run-time bitmap before a read; a cache in
  // step with an object the caller may have changed, hence const.
  void Refresh() const;
  bool AllocateStorage();
  bool AllocateMemoryBlock(int64_t Size);
  bool AllocateFragments();
  void FreeFragments();
  bool AllocateFile(int64_t Size);
  bool AllocateTBitmapStorage(int64_t Size);
  void ReleaseVclBitmap();
  void BuildScanlineCache();
  void ClearScanlineCache() { fBitmapScanlines.clear(); }
  void SyncTBitmapPalette();
  void ReadTBitmapPalette(vcl::TBitmap* Bitmap, int32_t Count);
  void ImportTBitmapColorTable();
  TBLBitmap* EnsureAlphaChannel();
  void TakeAlphaChannelFrom(TBLBitmap& Source);
  void ChangeSize(int32_t NewWidth, int32_t NewHeight, int32_t OtherSide);
  void FlipStoredRows();
  uint8_t* VirtualRowBuffer();

  std::unique_ptr<TBLFileBuffer> fMemMap;
  void* fWorkingMap = nullptr;
  std::vector<TRGB> fRGBPalette;
  int32_t fPaletteUsed = 256;
  std::unique_ptr<TBLBitmap> fAlphaChannel;
  uint8_t* fMemory = nullptr;
  void* fRealMemory = nullptr;
  // The block came from the heap (blmaVCL) and goes back there.
  bool fRealMemoryFromHeap = false;
  vcl::TBitmap* fBitmap = nullptr;
  // fBitmap when this bitmap made it; empty when it is the caller's.
  std::unique_ptr<vcl::TBitmap> fOwnedBitmap;
  std::vector<uint8_t*> fBitmapScanlines;
  std::vector<void*> fScanlinesToUnMapPtr;
  std::vector<int32_t> fScanlinesToUnMapRow;
  TBLBitmapOrigin fOrigin = blboBOTTOMLEFT;
  int32_t fWidth = 0;
  int32_t fHeight = 0;
  int32_t fBitCount = 0;
  int32_t fChannelCount = 0;
  int64_t fRowLen = 0;
  TBLPixelFormat fPixelFormat = blNull;
  bool fIsAlpha = false;
  TBLLocation fLocation = blFile;
  bool fFull = false;
  bool fEncapsulatedFromTBitmap = false;
  bool fEncapsulatedFromMemory = false;
  int64_t fMinFileSize = 0;
  TBLDitherMethod fDefaultDitherMethod = blThreshold;
  int32_t fBitAlignment = 32;
  TBLMemoryAllocator fMemoryAllocator = blmaAuto;
  bool fFullReallocate = true;
  TBLNotifyEvent fOnChanged;
  bool fModified = false;
  bool fModified_UpdateLayer = false;
  int32_t fFragmentsCount = 0;
  int32_t fRowsPerFragment = 0;
  uint8_t** fFragments = nullptr;
  // The fragment table when this bitmap made it.
  std::unique_ptr<uint8_t*[]> fOwnedFragments;
  TBLRenderVirtualPixelEvent fOnRenderVirtualPixel;
  std::unique_ptr<TBLVirtualBitmapProvider> fVirtualBitmapProvider;
  std::vector<uint8_t> fVirtualBitmapRowBuffer;
  bool fIsVirtual = false;
  TBLProgressEvent fOnProgress;
  TBLAlphaLocation fAlphaLocation = iaAlphaChannel;
  double fBlackValue = 0;
  double fWhiteValue = 0;
  // Display adjustments and rendering (bitmap/render.cpp)
  // The filtered road of RenderToTBLBitmap, after clipping.
  void RenderFiltered(TBLBitmap* Dest, const TRect* UpdRect, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                      int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, bool EnableAlpha,
                      bool SolidBackground, int32_t Transparency, TResampleFilter Filter,
                      TBLRenderOperation RenderOperation, double Opacity);
  struct TMaskDeleter {
    void operator()(TBLMask* Mask) const;
  };
  struct TICCDeleter {
    void operator()(TBLICC* Profile) const;
  };
  int32_t fChannelOffset[3] = {0, 0, 0};
  bool fEnableChannelOffset = false;
  int32_t fContrast = 0;
  std::vector<TRGB> fColorMap;
  std::unique_ptr<TBLMask, TMaskDeleter> fAdjustmentsMask;
  std::unique_ptr<TBLICC, TICCDeleter> fColorProfile;
  std::unique_ptr<TBLICC, TICCDeleter> fRenderColorProfile;
  // Alpha channel, assignment and state (bitmap/bitmap_alpha.cpp,
  // bitmap/bitmap_assign.cpp)
  void MergeAlphaWithBackground(TColor BackgroundColor);
  void CopyAttributesFrom(TBLBitmap& Source, bool AssignParams);
  void CopyPixelsFrom(TBLBitmap& Source);
  void AssignFromTBitmap(vcl::TBitmap& Source);
  // A graphic drawn at its own size.
  void AssignGraphic(vcl::TGraphic* Graphic);
  // The image parameters are of the floor above the bitmap: these members
  // reach them through the upward routes (bitmap/bitmap_params.cpp).
  struct TIOParamsDeleter {
    void operator()(TIOParams* Params) const;
  };
  void AssignParamsFrom(TBLBitmap& Source);
  // The native-format wish of assignments from run-time graphics.
  bool NativeForAssign() const;
  // An icon read as an icon file by the icon reader, defined with the I/O
  // component (io/bitmap_io.cpp, through foundation/upward_routes.h); False
  // when it cannot be read that way.
  bool AssignIconImage(vcl::TIcon& Icon);
  std::vector<std::unique_ptr<TBLBitmap>> fSavedBitmaps;
  std::unique_ptr<TIOParams, TIOParamsDeleter> fIOParams;
  TBLViewLink* fOwner = nullptr;
  std::string fFilename;
  TIOFileType fFileType = 0;
  bool fWicFastLoading = false;
  bool fIsResource = false;
  // Copies between bitmaps and merging (bitmap/bitmap_copy.cpp)
  std::unique_ptr<TBLBitmap> fCachedAtSize;
  // Exchange with run-time bitmaps, masks, DIBs and image lists; canvas (bitmap/bitmap_exchange.cpp)
  // Alpha bytes a < Threshold become 255, the others 255 - a: the image
  // list's mask (set where transparent).
  void AlphaToImageListMask(int32_t Threshold);
  int32_t fCanvasCurrentAlpha = -1;
  struct TCanvasDeleter {
    void operator()(TBLCanvas* Canvas) const;
  };
  // BLCanvas's canvas and what it was made over: the run-time bitmap and
  // its section, size and format. Declared after fOwnedBitmap, so that it
  // goes first.
  std::unique_ptr<TBLCanvas, TCanvasDeleter> fBLCanvas;
  const vcl::TBitmap* fBLCanvasBitmap = nullptr;
  gdi::HBITMAP fBLCanvasSection = nullptr;
  int32_t fBLCanvasWidth = 0;
  int32_t fBLCanvasHeight = 0;
  vcl::TPixelFormat fBLCanvasFormat = vcl::pfDevice;
  // Frees BLCanvas's canvas; run before the run-time bitmap it draws on is
  // freed, replaced or handed to another bitmap.
  void DropBLCanvas();
  // Value stretching and display adjustments (bitmap/bitmap_adjust.cpp)
  std::unique_ptr<TBLEffectsList> fEffectsChain;
  // Region copies, cached copies and geometry (bitmap/bitmap_geometry.cpp)
  // Run by the destructor of a region copy.
  void CommitROI();
  // The drawing canvas's destroy handler: commits its region copy.
  void ROICanvasDestroyed(TBLCanvas* Canvas);
  // Cuts the source link both ways; run by the destructor.
  void UnlinkROI();
  void CopyRegionFrom(TBLBitmap& Source, const TRect& Rect, bool WithAlpha);
  void AlignBeforeShrink(int32_t NewWidth, int32_t NewHeight, TBLVAlign VertAlign, TBLHAlign HorizAlign,
                         double Background);
  void AlignAfterGrow(int32_t OldWidth, int32_t OldHeight, TBLVAlign VertAlign, TBLHAlign HorizAlign,
                      double Background);
  // A region copy knows its source; the source knows its live copies, so
  // that whichever goes first cuts the link.
  TBLBitmap* fROIOriginalBitmap = nullptr;
  TRect fROIOriginalRect{};
  // The copy is blended back (not taken from its pixel format).
  bool fROIAlphaCompositing = false;
  std::vector<TBLBitmap*> fROICopies;
  std::unique_ptr<vcl::TBitmap> fTempBitmap;
  int32_t fTempBitmapID = 0;
  // Raw stream form, hashing and content tests (bitmap/bitmap_raw.cpp)
};

// The run-time pixel format that holds Format: pf1bit, pf8bit (bl8p,
// bl8g), pf24bit, pf32bit. bl16g has none either. bl32f, blCMYK, bl48RGB
// and blCIELab raise EBLException "<name> pixel format not allowed when
// BLBitmap.Location=blTBitmap"; the others EBLException "Unsupported pixel format".
vcl::TPixelFormat VclPixelFormatFor(TBLPixelFormat Format);

// Where bitmaps get their pixel memory and temporary files. Tests replace
// entries to make requests fail and so reach the fragment and file roads,
// or to set the machine's limits; a replacement that grants a request must
// return what the library's own routine would (the memory is freed by
// FreeLargeBlock, GlobalFreeAndNil and std::free).
struct TBLBitmapMemoryHooks {
  void* (*AllocLargeBlock)(bool ForceGlobal, int64_t Size);
  void* (*GlobalAllocZeroed)(int64_t Size);
  // Heap memory (blmaVCL), nullptr when the heap has no room.
  void* (*GetMem)(int64_t Size);
  // A temporary-file store of Size bytes for a bitmap.
  bool (*AllocateFile)(TBLFileBuffer& Buffer, int64_t Size);
  // Whether the machine can back an image of Size bytes in memory, and
  // whether the temporary folder can hold a file of Size bytes. Asked
  // before the requests above: an image the machine cannot hold is refused
  // without allocating anything, rather than granted as address space
  // that kills the process when it is filled.
  bool (*MemoryBacks)(int64_t Size);
  bool (*TempFolderHolds)(int64_t Size);
};
TBLBitmapMemoryHooks& BitmapMemoryHooks();
void ResetBitmapMemoryHooks();

// Draws Graphic stretched over a 32-bit run-time bitmap of Width x Height
// (the graphic's own size for a side <= 0) that starts white with fourth
// bytes 0, and copies that into Bitmap: bl32RGB with the fourth bytes as
// alpha when KeepNative; otherwise the fourth bytes become the alpha
// channel, which is dropped when it is blank (bl24RGB then). A missing or
// empty graphic leaves Bitmap empty.
void CopyTGraphicToBitmap(vcl::TGraphic* Graphic, TBLBitmap* Bitmap, int32_t Width, bool KeepNative,
                          int32_t Height);

// Makes Target an independent copy of Source: AssignEx without parameters
// (with WithAlpha) or AssignImage with Target's alpha channel removed.
// Target keeps its Location. False when Target cannot be allocated.
bool CopyBitmapImage(TBLBitmap& Source, TBLBitmap& Target, bool WithAlpha);

}  // namespace bl
