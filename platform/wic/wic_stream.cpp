// An IStream over a program stream that it does not own.
#include "platform/rtl/streams.h"
#include "platform/wic/wic_component.h"

namespace wic {

namespace {

// Turns the program stream's results and exceptions into HRESULTs. Both sides share one position:
// reading through the adapter moves the program's stream too.
class TStreamAdapter final : public TComObject<IStream> {
 public:
  explicit TStreamAdapter(vcl::TStream& Stream) : fStream(Stream) {}

  HRESULT QueryInterface(REFIID Iid, void** Object) override {
    if (Object == nullptr) return E_POINTER;
    *Object = nullptr;
    if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IStream, this, Object)) return S_OK;
    return E_NOINTERFACE;
  }
  // Fewer bytes than asked for at the end of the data; a failing stream
  // (its exceptions stop here) answers a stream-read failure.
  HRESULT Read(void* Buffer, uint32_t Count, uint32_t* Read) override {
    // Set first, so that every failure below reports 0 bytes.
    if (Read != nullptr) *Read = 0;
    if (Buffer == nullptr && Count > 0) return E_POINTER;
    try {
      const int64_t got = fStream.Read(Buffer, Count);
      // A count outside 0 to Count is a failure, so callers can add it to their buffer position. 0
      // itself is S_OK and marks the end for the factory's probe loop.
      if (got < 0 || got > int64_t{Count}) return WINCODEC_ERR_STREAMREAD;
      if (Read != nullptr) *Read = static_cast<uint32_t>(got);
      return S_OK;
    } catch (...) {
      return WINCODEC_ERR_STREAMREAD;
    }
  }
  // Unlike Read, a short count is a failure here, though Written still tells how much went out: 4
  // of 10 bytes give Written = 4 and WINCODEC_ERR_STREAMWRITE.
  HRESULT Write(const void* Buffer, uint32_t Count, uint32_t* Written) override {
    if (Written != nullptr) *Written = 0;
    if (Buffer == nullptr && Count > 0) return E_POINTER;
    try {
      const int64_t put = fStream.Write(Buffer, Count);
      if (put < 0 || put > int64_t{Count}) return WINCODEC_ERR_STREAMWRITE;
      if (Written != nullptr) *Written = static_cast<uint32_t>(put);
      return put == int64_t{Count} ? S_OK : WINCODEC_ERR_STREAMWRITE;
    } catch (...) {
      return WINCODEC_ERR_STREAMWRITE;
    }
  }
  HRESULT Seek(int64_t Move, uint32_t Origin, uint64_t* NewPosition) override {
    vcl::TSeekOrigin origin;
    // An unknown origin is refused before the stream is touched.
    switch (Origin) {
      case STREAM_SEEK_SET: origin = vcl::soBeginning; break;
      case STREAM_SEEK_CUR: origin = vcl::soCurrent; break;
      case STREAM_SEEK_END: origin = vcl::soEnd; break;
      default: return E_INVALIDARG;
    }
    try {
      const int64_t position = fStream.Seek(Move, origin);
      if (position < 0) return E_INVALIDARG;
      // NewPosition may be null, as when the factory goes back to an image's start; on failure it
      // is not written.
      if (NewPosition != nullptr) *NewPosition = static_cast<uint64_t>(position);
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT GetSize(uint64_t* Size) override {
    if (Size == nullptr) return E_POINTER;
    try {
      const int64_t size = fStream.Size();
      // Cast to unsigned, a negative size would look like a huge one.
      if (size < 0) return E_FAIL;
      *Size = static_cast<uint64_t>(size);
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  // Only a reference: the stream must outlive the adapter, including references to it that a
  // decoder or encoder may still hold.
  vcl::TStream& fStream;
};

}  // namespace

IStream* CreateStreamAdapter(vcl::TStream& Stream) { return new TStreamAdapter(Stream); }

}  // namespace wic
