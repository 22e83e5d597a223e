// Encoding objects of the imaging component: the encoder over a stream,
// its one frame and the frame's option bag. The codec encodes into memory
// when the frame is committed; the bytes then go to the stream.
#include <algorithm>

#include "platform/wic/wic_component.h"

namespace wic {

namespace {

// What the encoder and its frame share.
struct TEncodeState {
  // Set by the encoder's Initialize and written to only by the frame's Commit. The encoder, its
  // frame and the option bag share this state, so it lives until the last of them is gone.
  TComPtr<IStream> Stream;
  // Filled by the option bag and read by the frame in SetPixelFormat alone, when the codec starts.
  TEncoderOptions Options;
  // The three flags turn true in this order and never go back: frame handed out, frame's bytes
  // written, encoder committed.
  bool FrameCreated = false;
  bool FrameCommitted = false;
  bool Committed = false;
};

// Writes go straight into the shared state, so the caller can release the bag before the frame
// reads the options.
class TPropertyBag final : public TComObject<IPropertyBag2> {
 public:
  explicit TPropertyBag(std::shared_ptr<TEncodeState> State) : fState(std::move(State)) {}
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IPropertyBag2, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  // Every option is checked before any is kept: one bad name or type
  // refuses the whole call.
  HRESULT Write(uint32_t Count, const PROPBAG2* Bags, const PROPVARIANT* Values) override {
    if (Count > 0 && (Bags == nullptr || Values == nullptr)) return E_POINTER;
    // Works on a copy: with a valid ImageQuality followed by an unknown name, the first lands in
    // the copy only and the shared options stay as they were.
    TEncoderOptions options = fState->Options;
    for (uint32_t i = 0; i < Count; ++i)
      if (!Apply(Bags[i], Values[i], options)) return E_INVALIDARG;
    fState->Options = options;
    return S_OK;
  }

 private:
  // Sets the one field the name stands for; an unknown name, a wrong type or a value out of range
  // gives false and leaves O untouched.
  static bool Apply(const PROPBAG2& Bag, const PROPVARIANT& Value, TEncoderOptions& O) {
    // The value's type must be the option's, and the bag's type, when
    // given, as well.
    auto typed = [&](VARTYPE Type) { return Value.vt == Type && (Bag.vt == VT_EMPTY || Bag.vt == Type); };
    auto real = [&](float& Field) {
      // The range test is negated so that NaN, which fails every comparison, is refused too.
      if (!typed(VT_R4) || !(Value.Real >= 0 && Value.Real <= 1)) return false;
      Field = static_cast<float>(Value.Real);
      return true;
    };
    auto boolean = [&](bool& Field) {
      if (!typed(VT_BOOL)) return false;
      Field = Value.Int != 0;
      return true;
    };
    auto byte = [&](uint8_t& Field) {
      // Checked before the cast, which would otherwise turn 300 into 44.
      if (!typed(VT_UI1) || Value.UInt > 0xFF) return false;
      Field = static_cast<uint8_t>(Value.UInt);
      return true;
    };
    auto word = [&](uint16_t& Field) {
      if (!typed(VT_UI2) || Value.UInt > 0xFFFF) return false;
      Field = static_cast<uint16_t>(Value.UInt);
      return true;
    };
    const std::string& n = Bag.Name;
    if (n == "ImageQuality") return real(O.ImageQuality);
    if (n == "CompressionQuality") return real(O.CompressionQuality);
    if (n == "Lossless") return boolean(O.Lossless);
    if (n == "UseCodecOptions") return boolean(O.UseCodecOptions);
    if (n == "Quality") return byte(O.Quality);
    if (n == "Overlap") return byte(O.Overlap);
    if (n == "Subsampling") return byte(O.Subsampling);
    if (n == "HorizontalTileSlices") return word(O.HorizontalTileSlices);
    if (n == "VerticalTileSlices") return word(O.VerticalTileSlices);
    if (n == "FrequencyOrder") return boolean(O.FrequencyOrder);
    if (n == "TiffCompressionMethod") return byte(O.TiffCompressionMethod);
    if (n == "HeifCompressionMethod") return byte(O.HeifCompressionMethod);
    return false;
  }

  std::shared_ptr<TEncodeState> fState;
};

// Moves through its stages in one direction: Initialize, then SetSize and optionally
// SetResolution, then SetPixelFormat, which starts the codec, then WritePixels until all rows are
// in, then Commit. A call made at another stage gets WINCODEC_ERR_WRONGSTATE.
class TFrameEncode final : public TComObject<IWICBitmapFrameEncode> {
 public:
  TFrameEncode(std::shared_ptr<TEncodeState> State, std::unique_ptr<TBackendEncoder> Encoder)
      : fState(std::move(State)), fEncoder(std::move(Encoder)) {}

  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapFrameEncode, this, Object))
      return S_OK;
    return E_NOINTERFACE;
  }

  // The options are those written into the bag CreateNewFrame gave out.
  HRESULT Initialize(IPropertyBag2*) override {
    if (fStage != TStage::Created) return WINCODEC_ERR_WRONGSTATE;
    fStage = TStage::Initialized;
    return S_OK;
  }
  HRESULT SetSize(uint32_t Width, uint32_t Height) override {
    // The size may be set again until SetPixelFormat passes it to the codec; after that it is
    // fixed, since row size and row count depend on it.
    if (fStage != TStage::Initialized) return WINCODEC_ERR_WRONGSTATE;
    if (Width == 0 || Height == 0) return E_INVALIDARG;
    fWidth = Width;
    fHeight = Height;
    return S_OK;
  }
  HRESULT SetResolution(double DpiX, double DpiY) override {
    if (fStage != TStage::Initialized) return WINCODEC_ERR_WRONGSTATE;
    if (!(DpiX > 0) || !(DpiY > 0)) return E_INVALIDARG;
    fDpiX = DpiX;
    fDpiY = DpiY;
    return S_OK;
  }
  // The codec starts here: it needs the size, resolution and options
  // before it answers the layout it takes.
  HRESULT SetPixelFormat(WICPixelFormatGUID* Format) override {
    return Guarded([&]() -> HRESULT {
      if (Format == nullptr) return E_POINTER;
      // SetSize refuses zero, so a zero width means it has not been called.
      if (fStage != TStage::Initialized || fWidth == 0) return WINCODEC_ERR_WRONGSTATE;
      TPixelLayout wanted;
      if (!FormatToLayout(*Format, wanted)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
      if (!fEncoder->Begin(fWidth, fHeight, fDpiX, fDpiY, fState->Options)) return E_INVALIDARG;
      // The codec may settle on a layout other than the wanted one. The caller finds it in Format
      // and must supply its rows that way.
      fLayout = fEncoder->SetLayout(wanted);
      if (RowBytes(fLayout, fWidth) == 0) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
      *Format = LayoutToFormat(fLayout);
      // Set last, so a refused format leaves the frame in Initialized and the caller can try
      // another.
      fStage = TStage::Writing;
      return S_OK;
    });
  }
  HRESULT WritePixels(uint32_t LineCount, uint32_t Stride, uint32_t BufferSize, const uint8_t* Pixels) override {
    return Guarded([&]() -> HRESULT {
      if (fStage != TStage::Writing) return WINCODEC_ERR_WRONGSTATE;
      // fRows never exceeds fHeight, so the subtraction can't wrap, as fRows + LineCount could.
      // With 96 of 100 rows written, 4 more pass and 5 are refused.
      if (LineCount > fHeight - fRows) return WINCODEC_ERR_WRONGSTATE;
      // Must come before the size check below, where LineCount - 1 would wrap for zero.
      if (LineCount == 0) return S_OK;
      if (Pixels == nullptr) return E_POINTER;
      const uint32_t row = RowBytes(fLayout, fWidth);
      // The last row needs no padding: 4 rows of 12 bytes at stride 16 take 16 * 3 + 12 = 60
      // bytes, not 64. The product is taken in 64 bits so that it can't overflow.
      if (Stride < row || uint64_t{Stride} * (LineCount - 1) + row > BufferSize) return E_INVALIDARG;
      if (!fEncoder->WriteRows(LineCount, Pixels, Stride)) return E_FAIL;
      fRows += LineCount;
      return S_OK;
    });
  }
  HRESULT Commit() override {
    return Guarded([&]() -> HRESULT {
      if (fStage != TStage::Writing || fRows != fHeight) return WINCODEC_ERR_WRONGSTATE;
      std::vector<uint8_t> bytes;
      if (!fEncoder->Commit(bytes)) return E_FAIL;
      // The codec has finished, so the stage changes before the stream is written. After a failed
      // write this Commit can't be repeated, and FrameCommitted stays false, which makes the
      // encoder's Commit refuse as well.
      fStage = TStage::Committed;
      size_t at = 0;
      while (at < bytes.size()) {
        // Pieces of at most 1 MiB keep the count within 32 bits whatever the file's size; 2.5 MiB
        // goes out as 1, 1 and 0.5.
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(bytes.size() - at, 1u << 20));
        uint32_t written = 0;
        // A short write counts as a failure; the remainder is not retried.
        if (FAILED(fState->Stream->Write(bytes.data() + at, chunk, &written)) || written != chunk)
          return WINCODEC_ERR_STREAMWRITE;
        at += chunk;
      }
      fState->FrameCommitted = true;
      return S_OK;
    });
  }

 private:
  enum class TStage { Created, Initialized, Writing, Committed };
  std::shared_ptr<TEncodeState> fState;
  std::unique_ptr<TBackendEncoder> fEncoder;
  TStage fStage = TStage::Created;
  // fRows counts the rows the codec has accepted.
  uint32_t fWidth = 0, fHeight = 0, fRows = 0;
  // Stays at 96 dpi when SetResolution is not called.
  double fDpiX = 96, fDpiY = 96;
  TPixelLayout fLayout = TPixelLayout::BGRA32;
};

// Hands out the single frame and tracks completion through the shared state; the encoding itself
// happens in the frame.
class TEncoder final : public TComObject<IWICBitmapEncoder> {
 public:
  explicit TEncoder(const TRegisteredCodec& Codec) : fCodec(Codec) {}

  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapEncoder, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  HRESULT Initialize(IStream* Stream, WICBitmapEncoderCacheOption) override {
    if (Stream == nullptr) return E_POINTER;
    // The shared state exists only after a successful Initialize, so its presence marks the
    // encoder as initialized.
    if (fState) return WINCODEC_ERR_WRONGSTATE;
    return Guarded([&]() -> HRESULT {
      auto state = std::make_shared<TEncodeState>();
      // The stream is not repositioned here or later: the file begins wherever the stream stands
      // when the frame commits.
      state->Stream = TComPtr<IStream>(Stream);
      fState = std::move(state);
      return S_OK;
    });
  }
  HRESULT GetContainerFormat(GUID* Container) override {
    if (Container == nullptr) return E_POINTER;
    *Container = fCodec.Container;
    return S_OK;
  }
  HRESULT GetEncoderInfo(IWICBitmapCodecInfo** Info) override {
    if (Info == nullptr) return E_POINTER;
    *Info = CreateCodecInfoObject(fCodec, true);
    return S_OK;
  }
  // One frame per file.
  HRESULT CreateNewFrame(IWICBitmapFrameEncode** Frame, IPropertyBag2** Options) override {
    return Guarded([&]() -> HRESULT {
      if (Frame == nullptr) return E_POINTER;
      *Frame = nullptr;
      if (Options != nullptr) *Options = nullptr;
      if (!fState) return WINCODEC_ERR_NOTINITIALIZED;
      if (fState->FrameCreated || fState->Committed) return WINCODEC_ERR_WRONGSTATE;
      std::unique_ptr<TBackendEncoder> encoder = fCodec.Backend->CreateEncoder();
      if (!encoder) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
      // Held by a smart pointer until the end, so the frame is released if creating the bag
      // throws.
      TComPtr<IWICBitmapFrameEncode> frame =
          TComPtr<IWICBitmapFrameEncode>::Attach(new TFrameEncode(fState, std::move(encoder)));
      if (Options != nullptr) *Options = new TPropertyBag(fState);
      // Set only once both objects exist, so a failed call doesn't use up the one frame.
      fState->FrameCreated = true;
      *Frame = frame.Detach();
      return S_OK;
    });
  }
  // Writes nothing, as the frame's Commit has already sent the bytes; it only closes the sequence,
  // and a second call is refused.
  HRESULT Commit() override {
    if (!fState) return WINCODEC_ERR_NOTINITIALIZED;
    if (fState->Committed || !fState->FrameCommitted) return WINCODEC_ERR_WRONGSTATE;
    fState->Committed = true;
    return S_OK;
  }

 private:
  TRegisteredCodec fCodec;
  std::shared_ptr<TEncodeState> fState;
};

}  // namespace

// The new encoder answers its container format and codec information at once, but needs Initialize
// before CreateNewFrame.
IWICBitmapEncoder* CreateEncoderObject(const TRegisteredCodec& Codec) { return new TEncoder(Codec); }

}  // namespace wic
