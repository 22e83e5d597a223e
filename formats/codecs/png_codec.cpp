/*
 * Puts libpng behind a reader and a writer interface and turns its errors into C++ exceptions. The
 * front end's callbacks and pointers sit in a context owned by the codec object; libpng gets the
 * address of that context, and its callbacks forward from there. Calls that can reach a callback
 * run with a jump target: an exception raised in a callback is stored, libpng is left by a jump,
 * and the exception is raised again outside it. A codec is created first, then given its I/O
 * function, then taken through header, rows and end. A second pair of classes offers the same
 * interfaces for the plug-in and refuses the work.
 */
#include "formats/codecs/png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "foundation/imaging_engines.h"
#include "foundation/settings.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// What the library's own callbacks need: the front end's callbacks and
// pointers, and the exception a callback raised while the library ran.
struct TCallContext {
  // Not handed to libpng, whose own error pointer is the context itself; ErrorPtrOf finds this
  // value again for a callback that knows only the codec.
  void* errorPtr = nullptr;
  TBLPngErrorFunc errorFunc = nullptr;
  TBLPngErrorFunc warnFunc = nullptr;
  // Kept like errorPtr and found again through IOPtrOf.
  void* ioPtr = nullptr;
  TBLPngRWFunc rwFunc = nullptr;
  TBLPngFlushFunc flushFunc = nullptr;
  // Filled just before a jump and emptied by Guarded, so it is null whenever no failure is on its
  // way out.
  std::exception_ptr pending;
};

// Both lookups lead to the same TCallContext. The error pointer is set when the library struct is
// created, the I/O pointer only by the set-function calls, so ContextOfIO gives null before those.
TCallContext* ContextOfError(png_const_structrp png) { return static_cast<TCallContext*>(png_get_error_ptr(png)); }
TCallContext* ContextOfIO(png_const_structrp png) { return static_cast<TCallContext*>(png_get_io_ptr(png)); }

// An error callback must not return into the library: whatever the front
// end's callback raises is kept, and the library is left by longjmp.
[[noreturn]] void LibraryError(png_structp png, png_const_charp message) {
  TCallContext* ctx = ContextOfError(png);
  if (ctx != nullptr) {
    try {
      // The callback receives the libpng struct as its codec and can get its own pointer back with
      // PngErrorPtrR.
      if (ctx->errorFunc != nullptr) ctx->errorFunc(png, message);
    } catch (...) {
      ctx->pending = std::current_exception();
    }
    // Covers a callback that is not set or that returns normally: the operation still ends, with
    // an EAbort carrying libpng's message.
    if (!ctx->pending) ctx->pending = std::make_exception_ptr(vcl::EAbort(message != nullptr ? message : ""));
  }
  // Lands at the setjmp in Guarded, so that frame must still be active when libpng reports an
  // error.
  png_longjmp(png, 1);
}

// Returns to libpng in the normal way, so decoding or encoding goes on after the message was
// passed along.
void LibraryWarning(png_structp png, png_const_charp message) {
  TCallContext* ctx = ContextOfError(png);
  if (ctx == nullptr || ctx->warnFunc == nullptr) return;
  try {
    ctx->warnFunc(png, message);
  } catch (...) {
    // A warning never stops the work.
  }
}

// A failing read or write leaves the library at once, without passing the
// error callback: the front end decides by the severity it already set.
void LibraryReadWrite(png_structp png, png_bytep data, size_t length) {
  // Serves both directions: the installed rwFunc decides whether data is filled or consumed.
  // libpng expects exactly length bytes and gets no result back, so a short transfer can only be
  // reported by raising.
  TCallContext* ctx = ContextOfIO(png);
  try {
    if (ctx->rwFunc != nullptr) ctx->rwFunc(png, data, length);
  } catch (...) {
    ctx->pending = std::current_exception();
    png_longjmp(png, 1);
  }
}

// Only the encoder installs this one; without a flushFunc it does nothing.
void LibraryFlush(png_structp png) {
  TCallContext* ctx = ContextOfIO(png);
  try {
    if (ctx->flushFunc != nullptr) ctx->flushFunc(png);
  } catch (...) {
    ctx->pending = std::current_exception();
    png_longjmp(png, 1);
  }
}

// Runs one library call with a jump target; after a jump, the kept
// exception is raised here, outside the library. Fn must hold nothing that
// needs destruction (it is skipped by the jump).
template <class Fn>
void Guarded(png_structp png, TCallContext& ctx, Fn&& fn) {
  // Tested first because the jump buffer lies inside the png struct. This is what a caller gets
  // for using a codec before its create call succeeded.
  if (png == nullptr) throw EBLException("PNG codec not created");
  // Returns 0 when the target is set and goes on to fn; a jump from a callback returns here a
  // second time with 1. The target is valid only until this function returns, so it is set anew
  // for each call.
  if (setjmp(png_jmpbuf(png)) != 0) {
    std::exception_ptr e = ctx.pending;
    // A kept exception left behind would be raised in place of the next failure, since
    // LibraryError fills the field only when it is empty.
    ctx.pending = nullptr;
    if (!e) e = std::make_exception_ptr(vcl::EAbort(""));
    std::rethrow_exception(e);
  }
  fn();
}

// Memory the library may allocate for one ancillary chunk, and the
// uncompressed size of one text or profile; a crafted file asks for more.
constexpr png_alloc_size_t kChunkMallocMax = 64u * 1024 * 1024;

// The decoder's allocations: rows and chunk buffers, never the image. A
// chunk that claims gigabytes is refused here rather than allocated and
// cleared before its short data shows (the library bounds only IDAT).
png_voidp DecoderMalloc(png_structp, png_alloc_size_t Size) {
  // The limit is 67,108,864 + 65,536 = 67,174,400 bytes per block, not for the sum of blocks. The
  // widest row within libpng's own limit, 1,000,000 pixels of 8 bytes, needs about 8 MB and
  // passes. libpng treats the null as memory running out.
  return Size <= kChunkMallocMax + 65536 ? std::malloc(Size) : nullptr;
}
// Must stay the counterpart of the malloc above; the two are installed together.
void DecoderFree(png_structp, png_voidp Block) { std::free(Block); }

// ---- Native decoder

struct BLNativePNG_Decompressor_t {
  png_structp pngPtr = nullptr;
  png_infop infoPtr = nullptr;
};

// Decoder on libpng. After Decomp_create the order is read function, Decomp_readInfo, header
// queries, transformation requests, Decomp_readUpdateInfo, rows, Decomp_readEnd. Texts and palette
// are read through cursors which the Decomp_getText and Decomp_getPalette calls set to the first
// entry.
class TBLNativePngR final : public TBLGenericPngR {
public:
  TBLNativePngR() = default;
  // libpng holds the address of ctx, so the object must stay where it is; deleting the copies
  // rules out moves too.
  TBLNativePngR(const TBLNativePngR&) = delete;
  TBLNativePngR& operator=(const TBLNativePngR&) = delete;
  ~TBLNativePngR() override { Decomp_destroy(); }

  // May be called repeatedly. The destructor, a repeated create and a half-finished create all
  // come through here.
  void Decomp_destroy() override {
    if (decomp == nullptr) return;
    // The info struct may be null when only the first of the two allocations succeeded.
    png_destroy_read_struct(&decomp->pngPtr, decomp->infoPtr != nullptr ? &decomp->infoPtr : nullptr, nullptr);
    decomp.reset();
  }

  bool Decomp_create(void* errorPtr, TBLPngErrorFunc errorFunc, TBLPngErrorFunc warnFunc) override {
    Decomp_destroy();
    // Filled before the library struct is made, because libpng can already report through the
    // callbacks while creating it.
    ctx.errorPtr = errorPtr;
    ctx.errorFunc = errorFunc;
    ctx.warnFunc = warnFunc;
    decomp = std::make_unique<BLNativePNG_Decompressor_t>();
    // libpng compares this header version with the library it is linked to and returns null if
    // they do not fit, which ends below as false.
    decomp->pngPtr = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &ctx, LibraryError, LibraryWarning, nullptr,
                                              DecoderMalloc, DecoderFree);
    if (decomp->pngPtr != nullptr) decomp->infoPtr = png_create_info_struct(decomp->pngPtr);
    if (decomp->pngPtr == nullptr || decomp->infoPtr == nullptr) {
      Decomp_destroy();
      return false;
    }
    png_set_chunk_malloc_max(decomp->pngPtr, kChunkMallocMax);
    // Image data reaches the inflater in pieces of 32 KiB. A piece is read
    // whole or not at all, so a cut file loses the rows of its last piece;
    // larger pieces decoded no faster.
    png_set_compression_buffer_size(decomp->pngPtr, 32 * 1024);
    // The reader takes EXIF from its own chunk scan; libpng would read an
    // eXIf chunk one byte at a time, only to keep it unused.
    static const png_byte kExif[] = {'e', 'X', 'I', 'f', '\0'};
    // The list consists of five-byte entries, four letters and a zero, and the 1 counts entries,
    // not bytes.
    png_set_keep_unknown_chunks(decomp->pngPtr, PNG_HANDLE_CHUNK_NEVER, kExif, 1);
    // The front end's CRC and size rules hold; libpng's own limits on image
    // size (1,000,000 x 1,000,000) stay as they are.
    return true;
  }

  void Decomp_setReadFunction(void* ioPtr, TBLPngRWFunc readDataFunction) override {
    ctx.ioPtr = ioPtr;
    ctx.rwFunc = readDataFunction;
    // libpng gets the context and not ioPtr, because LibraryReadWrite needs the place to keep an
    // exception as well.
    Run([&] { png_set_read_fn(P(), &ctx, LibraryReadWrite); });
  }

  // Reads up to the start of the image data. Until then the info struct has no header, palette or
  // text for the queries below.
  void Decomp_readInfo() override {
    Run([&] { png_read_info(P(), I()); });
  }

  int32_t Decomp_getIHDR(uint32_t& width, uint32_t& height, int32_t& bitDepth, int32_t& colorType,
                         int32_t& interlaceType, int32_t& compressionType, int32_t& filterType) override {
    // Locals of the library's types; the caller's variables change only when the call did not
    // raise.
    png_uint_32 w = 0, h = 0;
    int bd = 0, ct = 0, it = 0, cm = 0, fm = 0;
    png_uint_32 result = 0;
    Run([&] { result = png_get_IHDR(P(), I(), &w, &h, &bd, &ct, &it, &cm, &fm); });
    width = w;
    height = h;
    bitDepth = bd;
    colorType = ct;
    interlaceType = it;
    compressionType = cm;
    filterType = fm;
    return static_cast<int32_t>(result);
  }

  // Copies the texts out of the info struct and returns their number. The caller then walks them
  // with getTextKey, getTextText and getTextNext. Only texts stored ahead of the image data turn
  // up, since Decomp_readEnd passes no info struct.
  int32_t Decomp_getText() override {
    png_textp text = nullptr;
    int count = 0;
    Run([&] { png_get_text(P(), I(), &text, &count); });
    // Keys and tEXt/zTXt texts are 8-bit; iTXt texts are UTF-8 already.
    texts.clear();
    for (int i = 0; text != nullptr && i < count; ++i) {
      // libpng marks tEXt with -1, zTXt with 0 and iTXt with 1 or 2, so from 1 upwards the text
      // must not be converted again.
      const bool international = text[i].compression >= PNG_ITXT_COMPRESSION_NONE;
      const char* value = text[i].text != nullptr ? text[i].text : "";
      texts.emplace_back(vcl::AnsiToUtf8(text[i].key != nullptr ? text[i].key : ""),
                         international ? std::string(value) : vcl::AnsiToUtf8(value));
    }
    textIndex = 0;
    return static_cast<int32_t>(texts.size());
  }

  // Returns the file's background as 8-bit RGB, or defaultValue when there is none. Call it before
  // Decomp_readUpdateInfo, which replaces type and depth in the info struct by those of the
  // output: a 4-bit grey of 15 would then count as an 8-bit 15 instead of becoming 255.
  TRGB Decomp_getBackground(TRGB defaultValue) override {
    png_color_16p bkgd = nullptr;
    png_uint_32 found = 0;
    Run([&] { found = png_get_bKGD(P(), I(), &bkgd); });
    if (found == 0 || bkgd == nullptr) return defaultValue;
    const int colorType = png_get_color_type(P(), I());
    const int depth = png_get_bit_depth(P(), I());
    TRGB c;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
      png_colorp pal = nullptr;
      int n = 0;
      // An index behind the palette's end, such as 20 with 16 entries, falls back to the default.
      if (png_get_PLTE(P(), I(), &pal, &n) != 0 && bkgd->index < n) {
        c.r = pal[bkgd->index].red;
        c.g = pal[bkgd->index].green;
        c.b = pal[bkgd->index].blue;
      } else {
        return defaultValue;
      }
    } else if ((colorType & PNG_COLOR_MASK_COLOR) == 0) {
      // Grey: one value, spread to 8 bits as a sample of its own depth.
      uint32_t g = bkgd->gray;
      // Sixteen bits keep the high byte, 0x8000 giving 0x80. Below eight bits the value is scaled
      // to the full range: at depth 4 a 10 becomes 10 * 255 / 15 = 170, at depth 1 a 1 becomes
      // 255.
      uint8_t v;
      if (depth == 16) v = static_cast<uint8_t>(g >> 8);
      else if (depth == 8) v = static_cast<uint8_t>(g);
      else v = static_cast<uint8_t>((g & ((1u << depth) - 1)) * 255 / ((1u << depth) - 1));
      c.r = c.g = c.b = v;
    } else if (depth == 16) {
      c.r = static_cast<uint8_t>(bkgd->red >> 8);
      c.g = static_cast<uint8_t>(bkgd->green >> 8);
      c.b = static_cast<uint8_t>(bkgd->blue >> 8);
    } else {
      // The library's fields are 16 bits wide at any depth; at depth 8 the sample is in the low
      // byte.
      c.r = static_cast<uint8_t>(bkgd->red);
      c.g = static_cast<uint8_t>(bkgd->green);
      c.b = static_cast<uint8_t>(bkgd->blue);
    }
    return c;
  }

  // These setters only register a transformation. They belong between Decomp_readInfo and
  // Decomp_readUpdateInfo, which works out the resulting row format.
  void Decomp_setExpand() override { Run([&] { png_set_expand(P()); }); }
  void Decomp_setStrip16() override { Run([&] { png_set_strip_16(P()); }); }
  void Decomp_setPacking() override { Run([&] { png_set_packing(P()); }); }
  void Decomp_setGrayToRGB() override { Run([&] { png_set_gray_to_rgb(P()); }); }
  void Decomp_setBGR() override { Run([&] { png_set_bgr(P()); }); }
  // PNG stores 16-bit samples high byte first; with this, 0x1234 arrives as 34 12. Other depths
  // are unaffected.
  void Decomp_setSwap() override { Run([&] { png_set_swap(P()); }); }
  void Decomp_setTRNStoAlpha() override { Run([&] { png_set_tRNS_to_alpha(P()); }); }

  // Gives 7 for an interlaced image and 1 otherwise; the caller has to read all rows of the image
  // that many times. Must come before Decomp_readUpdateInfo.
  int32_t Decomp_setInterlaceHandling() override {
    int passes = 1;
    Run([&] { passes = png_set_interlace_handling(P()); });
    return passes;
  }

  // Call once per image, after the last transformation request and before the first row; channels
  // and depth describe the output from then on.
  void Decomp_readUpdateInfo() override { Run([&] { png_read_update_info(P(), I()); }); }

  // Gives 0 when the file states no resolution or states it without the metre as unit. It only
  // looks up a value, so it runs without a jump target, and without a codec the result is 0 too.
  int32_t Decomp_getXPixelsPerMeter() override {
    return static_cast<int32_t>(png_get_x_pixels_per_meter(P(), I()));
  }
  int32_t Decomp_getYPixelsPerMeter() override {
    return static_cast<int32_t>(png_get_y_pixels_per_meter(P(), I()));
  }

  // Puts the cursor on the first colour. The entries are not copied: the pointers lead into the
  // info struct and end with it.
  int32_t Decomp_getPalette(int32_t& numPalette) override {
    png_colorp pal = nullptr;
    int n = 0;
    png_uint_32 result = 0;
    Run([&] { result = png_get_PLTE(P(), I(), &pal, &n); });
    palette = pal;
    paletteEnd = pal != nullptr ? pal + n : nullptr;
    // Without a palette the count is 0 and getPalette gives a default TRGB.
    numPalette = result != 0 ? n : 0;
    return static_cast<int32_t>(result);
  }

  TRGB getPalette() override {
    TRGB c;
    if (palette != nullptr && palette < paletteEnd) {
      c.r = palette->red;
      c.g = palette->green;
      c.b = palette->blue;
    }
    return c;
  }
  // Stops one past the last entry, so further calls change nothing.
  void getPaletteNext() override {
    if (palette != nullptr && palette < paletteEnd) ++palette;
  }

  uint8_t Decomp_getInterlaceType() override { return png_get_interlace_type(P(), I()); }
  // Before Decomp_readUpdateInfo this is the file's count, afterwards the output's: a palette
  // image goes from 1 to 3 or 4 once expanded.
  uint8_t Decomp_getChannels() override { return png_get_channels(P(), I()); }

  // Decodes numRows rows into the same buffer, as the pointers do not advance: with 5 rows of a
  // plain image, the buffer ends up holding the fifth. For interlaced images libpng puts just the
  // pixels of the pass into row, but fills displayRow with enlarged blocks for a preview.
  void Decomp_readRows(uint8_t* row, uint8_t* displayRow, uint32_t numRows, TBLPNGErrorInfo* errorInfo) override {
    try {
      Run([&] {
        png_bytep rows[1] = {row};
        png_bytep disp[1] = {displayRow};
        for (uint32_t i = 0; i < numRows; ++i)
          png_read_rows(P(), row != nullptr ? rows : nullptr, displayRow != nullptr ? disp : nullptr, 1);
      });
    } catch (...) {
      // With the severity at warning the failure is dropped and the call looks successful, though
      // the buffer may hold an incomplete row. Without errorInfo the exception goes on to the
      // caller.
      if (errorInfo != nullptr && errorInfo->Severity == pngesWarning) return;
      throw;
    }
  }

  // Reads and checks the chunks behind the image data but stores nothing from them.
  void Decomp_readEnd() override { Run([&] { png_read_end(P(), nullptr); }); }

  // Hands out the alpha table of a palette image; the memory belongs to the info struct. In grey
  // and RGB images the chunk names one transparent colour and has no table, so trans is null and
  // numTrans 0 even if the result says that the chunk exists.
  int32_t Decomp_getTRNS(const uint8_t*& trans, int32_t& numTrans) override {
    png_bytep t = nullptr;
    int n = 0;
    png_uint_32 result = 0;
    Run([&] { result = png_get_tRNS(P(), I(), &t, &n, nullptr); });
    trans = result != 0 ? t : nullptr;
    numTrans = result != 0 && t != nullptr ? n : 0;
    return static_cast<int32_t>(result);
  }

  // Gives 0 for a match. Needs no library struct, so it works before Decomp_create.
  int32_t sigCmp(const uint8_t* sig, size_t start, size_t numToCheck) override {
    return png_sig_cmp(sig, start, numToCheck);
  }

  // The pointer stays valid until the next Decomp_getText or the end of the object. Behind the
  // last entry the result is an empty string, so callers go by the count.
  const char* getTextKey() override { return textIndex < texts.size() ? texts[textIndex].first.c_str() : ""; }
  const char* getTextText() override { return textIndex < texts.size() ? texts[textIndex].second.c_str() : ""; }
  void getTextNext() override {
    if (textIndex < texts.size()) ++textIndex;
  }

  // Reports no EXIF, in keeping with Decomp_create, which tells libpng to drop the chunk.
  bool Decomp_getExif(uint32_t& size, const uint8_t*& buffer) override {
    size = 0;
    buffer = nullptr;
    return false;
  }

private:
  // Null while no codec exists; Guarded turns that into an exception for calls made through Run.
  png_structp P() const { return decomp != nullptr ? decomp->pngPtr : nullptr; }
  png_infop I() const { return decomp != nullptr ? decomp->infoPtr : nullptr; }
  template <class Fn>
  void Run(Fn&& fn) {
    Guarded(P(), ctx, fn);
  }

  std::unique_ptr<BLNativePNG_Decompressor_t> decomp;
  // Must outlive the library structs that point to it; the destructor's body frees those before
  // the members go.
  TCallContext ctx;
  // The library's text array, converted; textIndex is the current entry.
  std::vector<std::pair<std::string, std::string>> texts;
  size_t textIndex = 0;
  // The current entry and the end of the range, both inside libpng's memory.
  png_colorp palette = nullptr, paletteEnd = nullptr;
};

// ---- Native encoder

struct BLPNG_Compressor_t {
  png_structp pngPtr = nullptr;
  png_infop infoPtr = nullptr;
};

// Owns the bytes that the library's text entries point to during Comp_setText.
struct TBLNativePNG_TextList {
  int32_t compression = PNG_TEXT_COMPRESSION_NONE;
  std::string key, text;
};

// Encoder on libpng. After Comp_create and the write function, setIHDR comes first, because later
// setters depend on depth and colour type; then the other chunks, Comp_writeInfo, the rows and
// Comp_writeEnd.
class TBLNativePngW final : public TBLGenericPngW {
public:
  TBLNativePngW() = default;
  TBLNativePngW(const TBLNativePngW&) = delete;
  TBLNativePngW& operator=(const TBLNativePngW&) = delete;
  ~TBLNativePngW() override { Comp_destroy(); }

  void Comp_destroy() override {
    if (comp == nullptr) return;
    png_destroy_write_struct(&comp->pngPtr, comp->infoPtr != nullptr ? &comp->infoPtr : nullptr);
    comp.reset();
  }

  bool Comp_create(void* errorPtr, TBLPngErrorFunc errorFunc, TBLPngErrorFunc warnFunc) override {
    Comp_destroy();
    // As in the decoder, the context is complete before libpng can call back.
    ctx.errorPtr = errorPtr;
    ctx.errorFunc = errorFunc;
    ctx.warnFunc = warnFunc;
    comp = std::make_unique<BLPNG_Compressor_t>();
    comp->pngPtr = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, LibraryError, LibraryWarning);
    if (comp->pngPtr != nullptr) comp->infoPtr = png_create_info_struct(comp->pngPtr);
    if (comp->pngPtr == nullptr || comp->infoPtr == nullptr) {
      Comp_destroy();
      return false;
    }
    return true;
  }

  void Comp_setWriteFunction(void* ioPtr, TBLPngRWFunc writeFunc, TBLPngFlushFunc flushFunc) override {
    ctx.ioPtr = ioPtr;
    ctx.rwFunc = writeFunc;
    ctx.flushFunc = flushFunc;
    // From here on PngIOPtrW can find ioPtr; before, it gives null.
    Run([&] { png_set_write_fn(P(), &ctx, LibraryReadWrite, LibraryFlush); });
  }

  // Expects three bytes per entry in the order red, green, blue. The permitted number of entries
  // depends on the header, so setIHDR has to come first.
  void setPalette(const uint8_t* inPalette, int32_t numPalette) override {
    std::vector<png_color> pal(static_cast<size_t>(numPalette > 0 ? numPalette : 0));
    for (size_t i = 0; i < pal.size(); ++i) pal[i] = {inPalette[3 * i], inPalette[3 * i + 1], inPalette[3 * i + 2]};
    // The vector is built outside the guarded call because a jump would skip its destructor in
    // there. libpng copies the entries, so it may go at the end of this function.
    png_color* data = pal.data();
    Run([&] { png_set_PLTE(P(), I(), data, numPalette); });
  }

  // One alpha byte per palette entry, starting with entry 0; the null means that no single
  // transparent colour is given.
  void setTRNS(const uint8_t* trans, int32_t numTrans) override {
    Run([&] { png_set_tRNS(P(), I(), trans, numTrans, nullptr); });
  }

  void setIHDR(uint32_t width, uint32_t height, int32_t bitDepth, int32_t colorType, int32_t interlaceType,
               int32_t compressionType, int32_t filterType) override {
    Run([&] {
      png_set_IHDR(P(), I(), width, height, bitDepth, colorType, interlaceType, compressionType, filterType);
    });
  }

  // With the metre as unit, 300 dpi is 300 / 0.0254, about 11811.
  void setPHYS(uint32_t resX, uint32_t resY, int32_t unitType) override {
    Run([&] { png_set_pHYs(P(), I(), resX, resY, unitType); });
  }

  void setFilter(int32_t method, int32_t filters) override { Run([&] { png_set_filter(P(), method, filters); }); }

  void setBackground(TRGB colorValue, uint8_t colorIndex) override {
    png_color_16 c{};
    c.index = colorIndex;
    // The colour at the image's own depth: 16-bit samples spread the byte.
    const png_uint_16 scale = png_get_bit_depth(P(), I()) == 16 ? 257 : 1;
    // At depth 16 the factor 257 repeats the byte: 128 becomes 32896, which is 0x8080, and 255
    // becomes 65535. The depth is read from the info struct, so setIHDR must have run.
    c.red = static_cast<png_uint_16>(colorValue.r * scale);
    c.green = static_cast<png_uint_16>(colorValue.g * scale);
    c.blue = static_cast<png_uint_16>(colorValue.b * scale);
    c.gray = 0;
    Run([&] { png_set_bKGD(P(), I(), &c); });
  }

  void setCompressionLevel(int32_t level) override { Run([&] { png_set_compression_level(P(), level); }); }
  // Concerns the rows only; setPalette still takes red first.
  void setBGR() override { Run([&] { png_set_bgr(P()); }); }
  // Writes the signature, the header and the chunks set so far, so palette and transparency must
  // be in place by now.
  void Comp_writeInfo() override { Run([&] { png_write_info(P(), I()); }); }

  // Must be called before the first row. With a result of 7 the caller passes the complete image
  // seven times, and libpng picks the pixels of each pass itself.
  int32_t Comp_setInterlaceHandling() override {
    int passes = 1;
    Run([&] { passes = png_set_interlace_handling(P()); });
    return passes;
  }

  // The pointer does not advance: with numRows 3 the same row is written three times.
  void Comp_writeRows(uint8_t* row, uint32_t numRows) override {
    Run([&] {
      png_bytep rows[1] = {row};
      for (uint32_t i = 0; i < numRows; ++i) png_write_rows(P(), rows, 1);
    });
  }

  // Passing the info struct lets texts that were set after Comp_writeInfo still be written here,
  // behind the image data.
  void Comp_writeEnd() override { Run([&] { png_write_end(P(), I()); }); }

  // Hands the collected list to libpng, which copies the strings; destroyTextList may follow
  // directly.
  void Comp_setText() override {
    if (textList.empty()) return;
    // Stays outside the guarded call for the same reason as the palette's vector.
    std::vector<png_text> texts(textList.size());
    for (size_t i = 0; i < textList.size(); ++i) {
      texts[i] = png_text{};
      texts[i].compression = textList[i].compression;
      texts[i].key = textList[i].key.data();
      texts[i].text = textList[i].text.data();
      texts[i].text_length = textList[i].text.size();
    }
    png_text* data = texts.data();
    const int count = static_cast<int>(texts.size());
    Run([&] { png_set_text(P(), I(), data, count); });
  }

  // Discards an earlier list. An entry that is never filled keeps an empty key, below the minimum
  // of one character, so textListSet has to cover all indices before Comp_setText.
  void createTextList(int32_t size) override { textList.assign(static_cast<size_t>(size > 0 ? size : 0), {}); }

  void textListSet(int32_t index, int32_t compression, const std::string& key, const std::string& text) override {
    if (index < 0 || static_cast<size_t>(index) >= textList.size()) return;
    // Our texts are UTF-8; tEXt holds 8-bit text. The keyword must be 1 to
    // 79 characters or the library refuses the whole file.
    TBLNativePNG_TextList& e = textList[static_cast<size_t>(index)];
    e.compression = compression;
    e.key = vcl::Utf8ToAnsi(key);
    // Comes after the conversion because the limit counts the bytes written: a converted key of
    // 100 bytes keeps its first 79.
    if (e.key.size() > 79) e.key.resize(79);
    e.text = vcl::Utf8ToAnsi(text);
    // The library stops at a zero byte.
    e.key.resize(std::strlen(e.key.c_str()));
    // Five bytes with a zero in third place shrink to two, so the stored length agrees with what
    // libpng measures.
    e.text.resize(std::strlen(e.text.c_str()));
  }

  void destroyTextList() override { textList.clear(); }

  // Ignores the data: this encoder writes no EXIF chunk.
  void setExif(uint32_t, const uint8_t*) override {}

private:
  png_structp P() const { return comp != nullptr ? comp->pngPtr : nullptr; }
  png_infop I() const { return comp != nullptr ? comp->infoPtr : nullptr; }
  template <class Fn>
  void Run(Fn&& fn) {
    Guarded(P(), ctx, fn);
  }

  std::unique_ptr<BLPNG_Compressor_t> comp;
  TCallContext ctx;
  std::vector<TBLNativePNG_TextList> textList;
};

// ---- Plug-in adapters: every operation needs the plug-in, which this
// system does not have.

[[noreturn]] void PlugInMissing() {
  BLLibAvailable(false, true);
  throw EBLException("The codec plug-in library is not available on this system");
}

// Reader for the plug-in engine. Decomp_destroy does nothing, as nothing can have been created;
// the other operations raise EBLException, except that sigCmp can also answer without raising.
class TBLLibPngR final : public TBLGenericPngR {
public:
  void Decomp_destroy() override {}
  bool Decomp_create(void*, TBLPngErrorFunc, TBLPngErrorFunc) override { PlugInMissing(); }
  void Decomp_setReadFunction(void*, TBLPngRWFunc) override { PlugInMissing(); }
  void Decomp_readInfo() override { PlugInMissing(); }
  int32_t Decomp_getIHDR(uint32_t&, uint32_t&, int32_t&, int32_t&, int32_t&, int32_t&, int32_t&) override {
    PlugInMissing();
  }
  int32_t Decomp_getText() override { PlugInMissing(); }
  TRGB Decomp_getBackground(TRGB) override { PlugInMissing(); }
  void Decomp_setExpand() override { PlugInMissing(); }
  void Decomp_setStrip16() override { PlugInMissing(); }
  void Decomp_setPacking() override { PlugInMissing(); }
  void Decomp_setGrayToRGB() override { PlugInMissing(); }
  void Decomp_setBGR() override { PlugInMissing(); }
  void Decomp_setSwap() override { PlugInMissing(); }
  void Decomp_setTRNStoAlpha() override { PlugInMissing(); }
  int32_t Decomp_setInterlaceHandling() override { PlugInMissing(); }
  void Decomp_readUpdateInfo() override { PlugInMissing(); }
  int32_t Decomp_getXPixelsPerMeter() override { PlugInMissing(); }
  int32_t Decomp_getYPixelsPerMeter() override { PlugInMissing(); }
  int32_t Decomp_getPalette(int32_t&) override { PlugInMissing(); }
  TRGB getPalette() override { PlugInMissing(); }
  void getPaletteNext() override { PlugInMissing(); }
  uint8_t Decomp_getInterlaceType() override { PlugInMissing(); }
  uint8_t Decomp_getChannels() override { PlugInMissing(); }
  void Decomp_readRows(uint8_t*, uint8_t*, uint32_t, TBLPNGErrorInfo*) override { PlugInMissing(); }
  void Decomp_readEnd() override { PlugInMissing(); }
  int32_t Decomp_getTRNS(const uint8_t*&, int32_t&) override { PlugInMissing(); }
  int32_t sigCmp(const uint8_t*, size_t, size_t) override {
    TBLGlobalSettings* settings = BLGlobalSettings();
    // Without the plug-in the answer is "no match" instead of an exception, so testing a file's
    // signature can simply fail.
    if (settings == nullptr || !settings->PlugInAvailable({blpiBLLib}, false)) return -1;
    PlugInMissing();
  }
  const char* getTextKey() override { PlugInMissing(); }
  const char* getTextText() override { PlugInMissing(); }
  void getTextNext() override { PlugInMissing(); }
  bool Decomp_getExif(uint32_t&, const uint8_t*&) override { PlugInMissing(); }
};

// Writer for the plug-in engine. The two destroy operations do nothing so that cleaning up does
// not raise; the rest raises EBLException.
class TBLLibPngW final : public TBLGenericPngW {
public:
  void Comp_destroy() override {}
  bool Comp_create(void*, TBLPngErrorFunc, TBLPngErrorFunc) override { PlugInMissing(); }
  void Comp_setWriteFunction(void*, TBLPngRWFunc, TBLPngFlushFunc) override { PlugInMissing(); }
  void setPalette(const uint8_t*, int32_t) override { PlugInMissing(); }
  void setTRNS(const uint8_t*, int32_t) override { PlugInMissing(); }
  void setIHDR(uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override { PlugInMissing(); }
  void setPHYS(uint32_t, uint32_t, int32_t) override { PlugInMissing(); }
  void setFilter(int32_t, int32_t) override { PlugInMissing(); }
  void setBackground(TRGB, uint8_t) override { PlugInMissing(); }
  void setCompressionLevel(int32_t) override { PlugInMissing(); }
  void setBGR() override { PlugInMissing(); }
  void Comp_writeInfo() override { PlugInMissing(); }
  int32_t Comp_setInterlaceHandling() override { PlugInMissing(); }
  void Comp_writeRows(uint8_t*, uint32_t) override { PlugInMissing(); }
  void Comp_writeEnd() override { PlugInMissing(); }
  void Comp_setText() override { PlugInMissing(); }
  void createTextList(int32_t) override { PlugInMissing(); }
  void textListSet(int32_t, int32_t, const std::string&, const std::string&) override { PlugInMissing(); }
  void destroyTextList() override {}
  void setExif(uint32_t, const uint8_t*) override { PlugInMissing(); }
};

// Expects the libpng struct that a callback receives as its first argument, not the codec object
// around it. Null gives null.
void* IOPtrOf(void* codec) {
  TCallContext* ctx = codec != nullptr ? ContextOfIO(static_cast<png_structp>(codec)) : nullptr;
  return ctx != nullptr ? ctx->ioPtr : nullptr;
}
void* ErrorPtrOf(void* codec) {
  TCallContext* ctx = codec != nullptr ? ContextOfError(static_cast<png_structp>(codec)) : nullptr;
  return ctx != nullptr ? ctx->errorPtr : nullptr;
}

// Both directions share the two lookup functions, since reader and writer use the same struct type
// and the same context.
TBLNativePngAccess MakeAccess() {
  TBLNativePngAccess a;
  a.CreateObjR = []() -> std::unique_ptr<TBLGenericPngR> { return std::make_unique<TBLNativePngR>(); };
  a.getIOPtrR = IOPtrOf;
  a.getErrorPtrR = ErrorPtrOf;
  a.CreateObjW = []() -> std::unique_ptr<TBLGenericPngW> { return std::make_unique<TBLNativePngW>(); };
  a.getIOPtrW = IOPtrOf;
  a.getErrorPtrW = ErrorPtrOf;
  return a;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// pointer.
const TBLNativePngAccess* NativePngAccess() {
  static const TBLNativePngAccess access = MakeAccess();
  return &access;
}

// Creating the object succeeds even without the plug-in; the exception comes with the first real
// operation, such as Decomp_create.
std::unique_ptr<TBLGenericPngR> CreateLibPngR() { return std::make_unique<TBLLibPngR>(); }
std::unique_ptr<TBLGenericPngW> CreateLibPngW() { return std::make_unique<TBLLibPngW>(); }

// Only the native codec can have run a callback: the plug-in's codecs
// cannot be created here.
void* PngIOPtrR(void* Codec) { return NativePngAccess()->getIOPtrR(Codec); }
void* PngErrorPtrR(void* Codec) { return NativePngAccess()->getErrorPtrR(Codec); }
void* PngIOPtrW(void* Codec) { return NativePngAccess()->getIOPtrW(Codec); }

}  // namespace bl
