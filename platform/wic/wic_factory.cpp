// The imaging factory: decoders chosen by a file's first bytes or by
// container, encoders by container, palettes and format converters.
#include "platform/wic/wic_component.h"

namespace wic {

namespace {

// Bytes of a file's start that the codecs' probes see.
constexpr uint32_t ProbeBytes = 256;

// Each creating method clears or checks the caller's pointer, then does its work in Guarded.
// Decoders are found in two ways: by trying the codecs' probes on a stream's first bytes, or by
// looking up a container identifier. The vendor argument is ignored in both.
class TImagingFactory final : public TComObject<IWICImagingFactory> {
 public:
  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    // The first match ends the test. For any other interface the caller gets E_NOINTERFACE and a
    // null pointer, cleared above.
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICImagingFactory, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }

  // The first codec whose probe accepts the bytes is final: when its Initialize fails, that error
  // is returned and no later codec is tried.
  HRESULT CreateDecoderFromStream(IStream* Stream, const GUID*, WICDecodeOptions Options,
                                  IWICBitmapDecoder** Decoder) override {
    return Guarded([&]() -> HRESULT {
      if (Stream == nullptr || Decoder == nullptr) return E_POINTER;
      *Decoder = nullptr;
      // An image may begin inside a larger stream. From position 100 the probes see bytes 100 to
      // 355 at most, and the decoder starts at 100 again.
      uint64_t start = 0;
      if (FAILED(Stream->Seek(0, IStream::STREAM_SEEK_CUR, &start))) return WINCODEC_ERR_STREAMREAD;
      uint8_t head[ProbeBytes];
      uint32_t size = 0;
      // A short read is a short file; the probes see what there is.
      while (size < ProbeBytes) {
        uint32_t got = 0;
        if (FAILED(Stream->Read(head + size, ProbeBytes - size, &got))) return WINCODEC_ERR_STREAMREAD;
        // Zero bytes means the end of the data. A count above the request would push size past
        // head, so it ends the loop as well.
        if (got == 0 || got > ProbeBytes - size) break;
        size += got;
      }
      for (const TRegisteredCodec& codec : AvailableCodecs()) {
        if (!codec.Backend->Probe(head, size)) continue;
        // Filling head moved the stream; the decoder has to read from the image's first byte.
        if (FAILED(Stream->Seek(static_cast<int64_t>(start), IStream::STREAM_SEEK_SET, nullptr)))
          return WINCODEC_ERR_STREAMREAD;
        // The smart pointer takes over the new object's reference, so an early return drops the
        // decoder; Detach passes the reference to the caller.
        TComPtr<IWICBitmapDecoder> decoder = TComPtr<IWICBitmapDecoder>::Attach(CreateDecoderObject(codec));
        const HRESULT result = decoder->Initialize(Stream, Options);
        if (FAILED(result)) return result;
        *Decoder = decoder.Detach();
        return S_OK;
      }
      // The result is ignored because the answer is the same whether or not the position could be
      // restored.
      Stream->Seek(static_cast<int64_t>(start), IStream::STREAM_SEEK_SET, nullptr);
      return WINCODEC_ERR_COMPONENTNOTFOUND;
    });
  }

  // The decoder comes back without a stream; the caller has to call Initialize on it.
  HRESULT CreateDecoder(REFGUID Container, const GUID*, IWICBitmapDecoder** Decoder) override {
    return Guarded([&]() -> HRESULT {
      if (Decoder == nullptr) return E_POINTER;
      *Decoder = nullptr;
      TRegisteredCodec codec;
      if (!FindCodec(Container, codec)) return WINCODEC_ERR_COMPONENTNOTFOUND;
      *Decoder = CreateDecoderObject(codec);
      return S_OK;
    });
  }

  HRESULT CreateEncoder(REFGUID Container, const GUID*, IWICBitmapEncoder** Encoder) override {
    return Guarded([&]() -> HRESULT {
      if (Encoder == nullptr) return E_POINTER;
      *Encoder = nullptr;
      TRegisteredCodec codec;
      // FindCodec must come first, as it fills codec and its Backend pointer. A codec found
      // without an encoder class, such as WebP, gives the same answer as an unknown container.
      if (!FindCodec(Container, codec) || codec.EncoderClsid == GUID_NULL || !codec.Backend->Description().CanEncode)
        return WINCODEC_ERR_COMPONENTNOTFOUND;
      *Encoder = CreateEncoderObject(codec);
      return S_OK;
    });
  }

  HRESULT CreatePalette(IWICPalette** Palette) override {
    if (Palette == nullptr) return E_POINTER;
    return Guarded([&]() -> HRESULT {
      *Palette = CreatePaletteObject();
      return S_OK;
    });
  }

  HRESULT CreateFormatConverter(IWICFormatConverter** Converter) override {
    if (Converter == nullptr) return E_POINTER;
    return Guarded([&]() -> HRESULT {
      *Converter = CreateFormatConverterObject();
      return S_OK;
    });
  }
};

}  // namespace

IWICImagingFactory* CreateImagingFactoryObject() { return new TImagingFactory(); }

}  // namespace wic
