// Native JPEG 2000 writing: the bitmap becomes one grey or three colour
// components of the library's image, encoded at the rate and progression
// of the option text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg2000_native.h"
#include "formats/codecs/jpeg2000_native_internal.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/graphics/graphics.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

using namespace j2k;

// Puts the bitmap's saved state back however the writer leaves.
class TRestoreGuard {
public:
  // Runs on every exit from Write, early returns and exceptions included. While the pointer is
  // still null no state was saved, so nothing is restored.
  ~TRestoreGuard() {
    if (fBitmap != nullptr) fBitmap->RestoreState();
  }
  void Arm(TBLBitmap* Bitmap) { fBitmap = Bitmap; }

private:
  TBLBitmap* fBitmap = nullptr;
};

// Up to six resolutions, fewer where the smaller side cannot halve that
// often, so that a 1 x 1 image still encodes.
int ResolutionsFor(int32_t Width, int32_t Height) {
  // Counts how often the smaller side halves before it drops below 2, starting from one
  // resolution. A side of 5 goes 5, 2, 1 and gives 3; a side of 480 stops at the limit of 6.
  int levels = 1;
  for (int32_t side = std::min(Width, Height); side >= 2 && levels < 6; side /= 2) ++levels;
  return levels;
}

// Moves the bitmap's rows into the components; false when cancelled.
bool FillComponents(const TBLBitmap& Source, opj_image_t& Image, bool Grey, uint32_t Precision,
                    TProgressRec& Progress) {
  const int32_t width = Source.Width(), height = Source.Height();
  const uint32_t maxval = (1u << Precision) - 1;
  // Weights are percentages, hence the division by 100 below. These defaults add up to 100, so
  // white stays white: 255 * (21 + 71 + 8) / 100 = 255. Global settings, when present, replace
  // them.
  int32_t cr = 21, cg = 71, cb = 8;
  if (const TBLGlobalSettings* s = BLGlobalSettings()) s->GetColorToGrayCoefficients(cr, cg, cb);
  const TBLPixelFormat pf = Source.PixelFormat();
  // Full-scale value of a source sample: 8-bit sources 255, 16-bit 65535.
  const uint32_t full = pf == bl48RGB || pf == bl16g ? 65535 : 255;
  // Maps 0..full onto 0..maxval, rounding down. At 4 bits an 8-bit sample of 200 becomes 200 * 15
  // / 255 = 11, and 255 becomes 15.
  auto scale = [&](uint32_t v) { return static_cast<int32_t>(uint64_t(v) * maxval / full); };

  Progress.per1 = 100.0 / height;
  int32_t lastPercent = -1;
  auto& src = const_cast<TBLBitmap&>(Source);
  for (int32_t y = 0; y < height; ++y) {
    const auto* row = static_cast<const uint8_t*>(src.GetScanline(y));
    // Component planes hold width samples per row without padding, because Write gives each
    // component the bitmap's own size. The index is widened before multiplying so that large
    // pictures do not overflow 32 bits.
    const size_t at = size_t(y) * size_t(width);
    if (Grey) {
      int32_t* out = Image.comps[0].data + at;
      // The three grey formats are copied unscaled. That holds only because Write sets the
      // precision to their own depth; a lower precision would leave samples out of range.
      switch (pf) {
        case bl1g:
          // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
          for (int32_t x = 0; x < width; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
          break;
        case bl8g:
          for (int32_t x = 0; x < width; ++x) out[x] = row[x];
          break;
        case bl16g: {
          const auto* w = reinterpret_cast<const uint16_t*>(row);
          for (int32_t x = 0; x < width; ++x) out[x] = w[x];
          break;
        }
        case bl48RGB: {
          const auto* p = reinterpret_cast<const uint16_t*>(row);
          for (int32_t x = 0; x < width; ++x, p += 3)
            out[x] = scale(static_cast<uint32_t>((p[0] * cr + p[1] * cg + p[2] * cb) / 100));
          break;
        }
        default:  // bl24RGB, blue first
          for (int32_t x = 0; x < width; ++x, row += 3)
            out[x] = scale(static_cast<uint32_t>((row[2] * cr + row[1] * cg + row[0] * cb) / 100));
          break;
      }
    } else {
      int32_t* r = Image.comps[0].data + at;
      int32_t* g = Image.comps[1].data + at;
      int32_t* b = Image.comps[2].data + at;
      // 48-bit pixels are stored red first, 24-bit pixels blue first, so the indexes run in
      // opposite directions in these branches.
      if (pf == bl48RGB) {
        const auto* p = reinterpret_cast<const uint16_t*>(row);
        for (int32_t x = 0; x < width; ++x, p += 3) {
          r[x] = scale(p[0]);
          g[x] = scale(p[1]);
          b[x] = scale(p[2]);
        }
      } else if (maxval == 255) {
        // At 8 bits scaling would return each value unchanged, so the samples are copied directly.
        for (int32_t x = 0; x < width; ++x, row += 3) {
          r[x] = row[2];
          g[x] = row[1];
          b[x] = row[0];
        }
      } else {
        for (int32_t x = 0; x < width; ++x, row += 3) {
          r[x] = scale(row[2]);
          g[x] = scale(row[1]);
          b[x] = scale(row[0]);
        }
      }
    }
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(Progress.per1 * (y + 1)), lastPercent)) return false;
  }
  return true;
}

// Records the failure and returns false, so that a caller can report and leave in one statement.
bool Refuse(TProgressRec& Progress, TBLFailureKind Kind, std::string Text) {
  Fail(Progress, Kind, std::move(Text));
  return false;
}

// An encode that stopped: a stream that took no more bytes is the reason
// before the library's complaint about it.
bool EncodeFailed(TProgressRec& Progress, const TMessages& Log, const TStreamContext& Context) {
  if (Context.Failed) return Refuse(Progress, blfkIOError, "the stream takes no more data");
  // The first error is the one shown. The log can be empty, for instance when no codec could be
  // created, and then the fixed text stands in.
  std::string message = Log.Errors.empty() ? std::string("the encoder gave up") : Log.Errors.front();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return Refuse(Progress, blfkCodecFailed, "OpenJPEG: " + message);
}

bool Write(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress, int32_t Format) {
  // These refusals come before the bitmap's state is saved or any pixel is converted.
  if (Bitmap == nullptr || Bitmap->IsEmpty()) return Refuse(Progress, blfkNotSupported, "an empty picture");
  if (Format != 0 && Format != 1) return Refuse(Progress, blfkNotSupported, "this JPEG 2000 container");
  const TBLJ2KEncodeOptions options = ParseJ2000Options(J2000OptionText(IOParams));
  if (!options.Valid) return Refuse(Progress, blfkNotSupported, "these JPEG 2000 options");

  // The caller's bitmap keeps its alpha channel: merged over white for the
  // write, put back afterwards.
  TRestoreGuard restore;
  if (Bitmap->HasAlphaChannel(false)) {
    Bitmap->SaveState();
    // Armed after SaveState, so a throw there restores nothing that was not saved, and before the
    // alpha channel is removed, so a throw there is still undone.
    restore.Arm(Bitmap);
    Bitmap->RemoveAlphaChannel(true, vcl::clWhite);
  }

  TBLBitmap* source = Bitmap;
  std::unique_ptr<TBLBitmap> converted;
  // Grey sources force the depth to their own, as FillComponents does not scale them. The two
  // colour formats keep the depth asked for. Any other format is converted to 24-bit in a private
  // copy, which must live until the samples have been moved.
  switch (Bitmap->PixelFormat()) {
    case bl1g: IOParams.SetBitsPerSample(1); break;
    case bl8g: IOParams.SetBitsPerSample(8); break;
    case bl16g: IOParams.SetBitsPerSample(16); break;
    case bl24RGB:
    case bl48RGB: break;
    default:
      converted = std::make_unique<TBLBitmap>();
      converted->AssignEx(Bitmap, false);
      converted->SetPixelFormat(bl24RGB);
      source = converted.get();
      break;
  }
  const TBLPixelFormat pf = source->PixelFormat();
  // A grey source has to be written as grey: the colour branch of FillComponents would read three
  // samples per pixel from its rows. The reverse is allowed, and colour is then weighted down to
  // one component.
  if (pf == bl1g || pf == bl8g || pf == bl16g) IOParams.SetJ2000_ColorSpace(ioJ2000_GRAYLEV);
  const bool grey = IOParams.J2000_ColorSpace() == ioJ2000_GRAYLEV;

  // The precision asked for, within what the source's samples hold.
  const int32_t sourceBits = pf == bl1g ? 1 : (pf == bl48RGB || pf == bl16g ? 16 : 8);
  // For a 24-bit source a request of 16 gives 8 and a request of 0 gives 1.
  const auto precision = static_cast<uint32_t>(std::clamp(IOParams.BitsPerSample(), 1, sourceBits));

  const int32_t width = source->Width(), height = source->Height();
  const uint32_t count = grey ? 1 : 3;
  opj_image_cmptparm_t parms[3];
  // Zeroing also makes the samples unsigned and puts each component's origin at 0, 0.
  std::memset(parms, 0, sizeof parms);
  for (uint32_t c = 0; c < count; ++c) {
    parms[c].dx = parms[c].dy = 1;
    parms[c].w = static_cast<uint32_t>(width);
    parms[c].h = static_cast<uint32_t>(height);
    parms[c].prec = precision;
  }
  TImagePtr image(opj_image_create(count, parms, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!image) {
    FailNoMemory(Progress, width, height);
    return false;
  }
  // The image area on the reference grid must be set separately from the component sizes. With a
  // step of 1 in both directions it equals the pixel size.
  image->x1 = static_cast<uint32_t>(width);
  image->y1 = static_cast<uint32_t>(height);

  // A cancelled write encodes nothing.
  if (!FillComponents(*source, *image, grey, precision, Progress)) return false;

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  // One quality layer, allocated by rate, so only the first entry of tcp_rates matters.
  parameters.tcp_numlayers = 1;
  parameters.cp_disto_alloc = 1;
  // One-bit samples do not survive the irreversible wavelet at any rate:
  // bi-level pictures are always coded reversibly.
  if (options.Lossless || precision == 1) {
    // Reversible 5/3 and no rate: every sample comes back as written.
    parameters.irreversible = 0;
    // The library takes a rate of 0 as no limit on size.
    parameters.tcp_rates[0] = 0;
  } else {
    parameters.irreversible = 1;
    // The option is a fraction of the raw size while the library expects a compression ratio: 0.1
    // becomes 10, ten to one.
    parameters.tcp_rates[0] = static_cast<float>(1.0 / options.Rate);
  }
  parameters.prog_order = options.ResolutionFirst ? OPJ_RLCP : OPJ_LRCP;
  // The colour transform works across three components, so it must stay off for grey.
  parameters.tcp_mct = count == 3 ? 1 : 0;
  parameters.numresolution = ResolutionsFor(width, height);

  // Declared before the codec, and the context before the stream, so that each outlives the object
  // that reports into it.
  TMessages log;
  TCodecPtr codec(opj_create_compress(Format == 0 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  TStreamContext context;
  if (!codec) return EncodeFailed(Progress, log, context);
  // Attached before the setup, so that a rejected parameter leaves its message in the log.
  RecordMessages(codec.get(), log);
  if (!opj_setup_encoder(codec.get(), &parameters, image.get())) return EncodeFailed(Progress, log, context);
  UseAllCores(codec.get());
  TOpjStreamPtr stream = CreateWriteStream(Stream, context);
  if (!stream) return EncodeFailed(Progress, log, context);
  // Each step needs the one before it, and the first failure skips the rest.
  const bool ok = opj_start_compress(codec.get(), image.get(), stream.get()) &&
                  opj_encode(codec.get(), stream.get()) && opj_end_compress(codec.get(), stream.get());
  // Success from all three calls is not enough: a logged error or a failed stream also makes the
  // write fail.
  if (!ok || !log.Errors.empty() || context.Failed) return EncodeFailed(Progress, log, context);
  return true;
}

}  // namespace

void NativeJ2KWriteStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                          int32_t Format) {
  bool ok = false;
  // Only memory exhaustion is turned into a recorded failure; other exceptions pass on to the
  // caller. Unwinding has already put the bitmap's state back when the handler runs.
  try {
    ok = Write(Stream, Bitmap, IOParams, Progress, Format);
  } catch (const std::bad_alloc&) {
    Fail(Progress, blfkTooLarge, "out of memory");
    ok = false;
  }
  // Refusals, encoder failures and cancelled writes all arrive here as false, so the abort is
  // signalled in one place.
  if (!ok) SetAborting(Progress);
}

}  // namespace bl
