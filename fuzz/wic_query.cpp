// The imaging component's metadata queries over an EXIF block: every path
// kind the bridge asks, with and without "/app1". A value handed back must
// fit in the block it came from.
#include <string>
#include <vector>

#include "formats/codecs/wic_query.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  if (Size > 1 << 20) return 0;
  const std::vector<uint8_t> exif(Data, Data + Size);
  static const char* const kPaths[] = {
      "/ifd/{ushort=274}",          "/ifd/{ushort=282}",           "/ifd/{ushort=271}",
      "/ifd/{ushort=297}",          "/ifd/{ushort=40091}",         "/ifd/{ushort=40095}",
      "/app1/ifd/{ushort=274}",     "/ifd/exif/{ushort=33434}",    "/ifd/exif/{ushort=34855}",
      "/ifd/exif/{ushort=36864}",   "/ifd/exif/{ushort=37380}",    "/ifd/exif/{ushort=37510}",
      "/app1/ifd/exif/{ushort=37510}", "/ifd/gps/{ushort=0}",      "/ifd/gps/{ushort=2}",
      "/ifd/gps/{ushort=1}",        "/ifd/gps/{ushort=29}",        "/ifd/exif/interop/{ushort=1}",
      "/app1/ifd/exif/interop/{ushort=2}"};
  for (const char* path : kPaths) {
    wic::PROPVARIANT value;
    const wic::HRESULT hr = bl::ResolveWICMetadataQuery(exif, path, &value);
    if (hr != wic::S_OK && hr != wic::WINCODEC_ERR_PROPERTYNOTFOUND) blfuzz::Fail("unexpected result");
    if (hr != wic::S_OK && value.vt != wic::VT_EMPTY) blfuzz::Fail("a value without success");
    if (value.Blob.size() > Size || value.Elements.size() > Size) blfuzz::Fail("a value larger than the block");
  }
  return 0;
}
