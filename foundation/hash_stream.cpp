/*
 * Computes a digest through the platform's hashing service and, beside that, runs RC4 with a key
 * derived from a password. Whether fMemStream exists decides the path of the data: with it, writes
 * only gather bytes and GetHash hashes the whole copy; without it, each write of at least one byte
 * goes straight into fCryptHash. GetHash finishes the hash, so it comes after the last write. Rc4
 * makes its own hash and key for each call and shares just the provider and the algorithm number
 * with the rest.
 */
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
  // No destructor runs for an object whose constructor throws, so the provider context has to be
  // released by hand here. The memory stream is a finished member and frees itself.
  if (!crypto::CryptCreateHash(fCryptProvider, AlgId, 0, 0, fCryptHash)) {
    crypto::CryptReleaseContext(fCryptProvider, 0);
    fCryptProvider = nullptr;
    throw EBLException("Unable to create Crypto Hash");
  }
}

TBLHashStream::~TBLHashStream() {
  fMemStream.reset();
  // The hash was made in the provider's context, so it goes before the context does.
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
  // Keeps a negative count away from HashBytes, whose cast to size_t would turn -1 into a huge
  // length.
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
  // Takes the copy from its first byte to its last, wherever the stream position stands.
  if (fMemStream) HashBytes(fMemStream->Memory(), fMemStream->Size());
  uint32_t size = 0;
  uint32_t len = sizeof size;
  if (!crypto::CryptGetHashParam(fCryptHash, crypto::HP_HASHSIZE, reinterpret_cast<uint8_t*>(&size), len, 0))
    throw EBLException("Unable to create hash");
  // The size is asked for first because it depends on the algorithm: 16 bytes for MD5, 32 for
  // SHA-256.
  std::vector<uint8_t> value(size);
  len = size;
  if (!crypto::CryptGetHashParam(fCryptHash, crypto::HP_HASHVAL, value.data(), len, 0)) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(static_cast<size_t>(len) * 2);
  for (uint32_t i = 0; i < len; ++i) {
    // High half first, so that the byte 0xA7 becomes "a7".
    text += kDigits[value[i] >> 4];
    text += kDigits[value[i] & 15];
  }
  return text;
}

namespace {

// Frees the handles of one derivation, whatever leaves the scope.
struct TKeyHandles {
  crypto::HCRYPTHASH hash = nullptr;
  crypto::HCRYPTKEY key = nullptr;
  TKeyHandles() = default;
  // A copy would destroy the same two handles a second time.
  TKeyHandles(const TKeyHandles&) = delete;
  TKeyHandles& operator=(const TKeyHandles&) = delete;
  ~TKeyHandles() {
    if (key != nullptr) crypto::CryptDestroyKey(key);
    if (hash != nullptr) crypto::CryptDestroyHash(hash);
  }
};

}  // namespace

void TBLHashStream::Rc4(const std::string& Password, void* Buffer, int64_t Count, const char* Failure) {
  TKeyHandles h;
  if (!crypto::CryptCreateHash(fCryptProvider, fAlgorithm, 0, 0, h.hash) ||
      !crypto::CryptHashData(h.hash, Password.data(), Password.size(), 0) ||
      !crypto::CryptDeriveKey(fCryptProvider, crypto::CALG_RC4, h.hash, 0, h.key)) {
    if (crypto::GetLastError() == crypto::NTE_PROV_DLL_NOT_FOUND)
      throw EBLException("Unable to derive key: RC4 is not available (OpenSSL's legacy provider cannot be loaded)");
    throw EBLException("Unable to derive key");
  }
  // Comes after the key derivation, so even an empty buffer reports that RC4 cannot be had.
  if (Count <= 0) return;
  // RC4 combines the data with a key stream by exclusive or, so encrypting twice gives the data
  // back. That needs the same stream from its start, which the newly derived key provides on each
  // call.
  if (Buffer == nullptr || !crypto::CryptEncrypt(h.key, nullptr, true, 0, static_cast<uint8_t*>(Buffer),
                                                   static_cast<size_t>(Count)))
    throw EBLException(Failure);
}

void TBLHashStream::Encrypt(const std::string& Password, void* Buffer, int64_t Count) {
  Rc4(Password, Buffer, Count, "Unable to encrypt data");
}

void TBLHashStream::Decrypt(const std::string& Password, void* Buffer, int64_t Count) {
  Rc4(Password, Buffer, Count, "Unable to decrypt data");
}

std::string TBLHashStream::EncryptString(const std::string& Password, const std::string& Text) {
  // The cipher overwrites its buffer, so it gets a copy and the caller's text stays unchanged.
  std::string data = Text;
  Encrypt(Password, data.data(), static_cast<int64_t>(data.size()));
  return data;
}

std::string TBLHashStream::DecryptString(const std::string& Password, const std::string& Data) {
  std::string text = Data;
  Decrypt(Password, text.data(), static_cast<int64_t>(text.size()));
  return text;
}

}  // namespace bl
