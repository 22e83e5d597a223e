// A stream that computes a message digest of what is written to it, either
// at once (unbuffered) or over a memory copy it keeps (buffered), through
// the platform's hashing service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/rtl/streams.h"

namespace bl {

class TBLHashStream : public vcl::TStream {
public:
  // AlgId is the hashing service's algorithm identifier (crypto::CALG_MD5,
  // CALG_SHA1, CALG_SHA_256 ...). Raises EBLException "Unable to use
  // CryptoAPI" when no provider context can be had, "Unable to create
  // Crypto Hash" when the algorithm is not available.
  TBLHashStream(uint16_t AlgId, bool Buffered);
  ~TBLHashStream() override;
  TBLHashStream(const TBLHashStream&) = delete;
  TBLHashStream& operator=(const TBLHashStream&) = delete;

  // Buffered: the memory copy's read and seek. Unbuffered there is nothing
  // to read or seek in: both raise EBLException (so Size raises too).
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override;
  // Buffered: into the memory copy. Unbuffered: hashed at once; returns
  // Count, or raises "Unable to add hash data" (also after GetHash).
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Buffered: the memory copy's size changes; unbuffered it cannot.
  void SetSize(int64_t NewSize) override;

  // The memory copy as a whole; unbuffered they raise the save or load
  // error. LoadFrom... replace the copy.
  void SaveToStream(vcl::TStream& Stream);
  void SaveToFile(const std::string& FileName);
  void LoadFromStream(vcl::TStream& Stream);
  void LoadFromFile(const std::string& FileName);

  // The digest as lower-case hexadecimal. Buffered, the whole memory copy
  // is hashed first. Empty when the value cannot be read. Afterwards the
  // hash is finished: no data can be added, nor a buffered hash taken again.
  std::string GetHash();

  // RC4 over Count bytes at Buffer, in place, with a key derived from
  // Password through this stream's provider: Password's digest under the
  // stream's algorithm, whose first 16 bytes are a 128-bit key. The stream's
  // own hash is not touched. Decrypt is the same operation, so either undoes
  // the other. Raise EBLException "Unable to derive key" (saying so when
  // RC4 itself cannot be had), "Unable to encrypt data" or "Unable to
  // decrypt data".
  void Encrypt(const std::string& Password, void* Buffer, int64_t Count);
  void Decrypt(const std::string& Password, void* Buffer, int64_t Count);
  // The same over an 8-bit string; the result has the same length.
  std::string EncryptString(const std::string& Password, const std::string& Text);
  std::string DecryptString(const std::string& Password, const std::string& Data);

  uint16_t Algorithm() const { return fAlgorithm; }
  bool Buffered() const { return fMemStream != nullptr; }
  // The memory copy; nullptr for an unbuffered stream.
  vcl::TMemoryStream* MemStream() { return fMemStream.get(); }

private:
  void HashBytes(const void* Buffer, int64_t Count);
  void Rc4(const std::string& Password, void* Buffer, int64_t Count, const char* Failure);

  std::unique_ptr<vcl::TMemoryStream> fMemStream;
  crypto::HCRYPTPROV fCryptProvider = nullptr;
  crypto::HCRYPTHASH fCryptHash = nullptr;
  uint16_t fAlgorithm = 0;
};

}  // namespace bl
