#include "foundation/hash_stream.h"

#include <vector>

#include "foundation/defs.h"

namespace bl {

namespace {

constexpr const char* kNotBufferedTail = " - Hash stream not buffered. Create a buffered stream!";

[[noreturn]] void RaiseNotBuffered(const char* what) { throw EBLException(std::string(what) + kNotBufferedTail); }

}  // namespace

TBLHashStream::TBLHashStream(uint16_t AlgId, bool Buffered) : fAlgorithm(AlgId) {
  if (Buffered) fMemStream = std::make_unique<vcl::TMemoryStream>();
  if (!crypto::CryptAcquireContext(fCryptProvider, nullptr, nullptr, crypto::PROV_RSA_AES, crypto::CRYPT_VERIFYCONTEXT))
    throw EBLException("Unable to use CryptoAPI");
  if (!crypto::CryptCreateHash(fCryptProvider, AlgId, 0, 0, fCryptHash)) {
    crypto::CryptReleaseContext(fCryptProvider, 0);
    fCryptProvider = nullptr;
    throw EBLException("Unable to create Crypto Hash");
  }
}

TBLHashStream::~TBLHashStream() {
  fMemStream.reset();
  if (fCryptHash != nullptr) crypto::CryptDestroyHash(fCryptHash);
  if (fCryptProvider != nullptr) crypto::CryptReleaseContext(fCryptProvider, 0);
}

void TBLHashStream::HashBytes(const void* Buffer, int64_t Count) {
  if (!crypto::CryptHashData(fCryptHash, Buffer, static_cast<size_t>(Count), 0))
    throw EBLException("Unable to add hash data");
}

int64_t TBLHashStream::Read(void* Buffer, int64_t Count) {
  if (!fMemStream) RaiseNotBuffered("Read error");
  return fMemStream->Read(Buffer, Count);
}

int64_t TBLHashStream::Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
  if (!fMemStream) RaiseNotBuffered("Seek error");
  return fMemStream->Seek(Offset, Origin);
}

int64_t TBLHashStream::Write(const void* Buffer, int64_t Count) {
  if (fMemStream) return fMemStream->Write(Buffer, Count);
  if (Count <= 0) return 0;
  HashBytes(Buffer, Count);
  return Count;
}

void TBLHashStream::SetSize(int64_t NewSize) {
  if (fMemStream)
    fMemStream->SetSize(NewSize);
  else
    vcl::TStream::SetSize(NewSize);
}

void TBLHashStream::SaveToStream(vcl::TStream& Stream) {
  if (!fMemStream) RaiseNotBuffered("Save error");
  fMemStream->SaveToStream(Stream);
}

void TBLHashStream::SaveToFile(const std::string& FileName) {
  if (!fMemStream) RaiseNotBuffered("Save error");
  fMemStream->SaveToFile(FileName);
}

void TBLHashStream::LoadFromStream(vcl::TStream& Stream) {
  if (!fMemStream) RaiseNotBuffered("Load error");
  fMemStream->LoadFromStream(Stream);
}

void TBLHashStream::LoadFromFile(const std::string& FileName) {
  if (!fMemStream) RaiseNotBuffered("Load error");
  fMemStream->LoadFromFile(FileName);
}

std::string TBLHashStream::GetHash() {
  if (fMemStream) HashBytes(fMemStream->Memory(), fMemStream->Size());
  uint32_t size = 0;
  uint32_t len = sizeof size;
  if (!crypto::CryptGetHashParam(fCryptHash, crypto::HP_HASHSIZE, reinterpret_cast<uint8_t*>(&size), len, 0))
    throw EBLException("Unable to create hash");
  std::vector<uint8_t> value(size);
  len = size;
  if (!crypto::CryptGetHashParam(fCryptHash, crypto::HP_HASHVAL, value.data(), len, 0)) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(static_cast<size_t>(len) * 2);
  for (uint32_t i = 0; i < len; ++i) {
    text += kDigits[value[i] >> 4];
    text += kDigits[value[i] & 15];
  }
  return text;
}

}  // namespace bl
