// The cryptographic service the library hashes through: a provider context,
// hash objects created from algorithm identifiers, data added in pieces and
// the value read once the data is complete; and RC4 keys derived from a
// hash, to encrypt and decrypt with. Backed by OpenSSL: its digests, and
// RC4 from its legacy provider.
//
// Only what the library asks for is here: plain message digests and RC4
// from a derived key. Other keys, other ciphers and key containers are not
// available; asking for them fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// Algorithm identifiers (class hash, any type, the digest's number).
using ALG_ID = uint32_t;
inline constexpr ALG_ID CALG_MD2 = 0x8001;
inline constexpr ALG_ID CALG_MD4 = 0x8002;
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
// The stream cipher (class data encryption, stream type).
inline constexpr ALG_ID CALG_RC4 = 0x6801;

// Provider types; both offer the digests above.
inline constexpr uint32_t PROV_RSA_FULL = 1;
inline constexpr uint32_t PROV_RSA_AES = 24;
// Without it a provider context wants a key container, which this system
// does not keep.
inline constexpr uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;

// What CryptGetHashParam can read.
inline constexpr uint32_t HP_ALGID = 0x0001;
inline constexpr uint32_t HP_HASHVAL = 0x0002;
inline constexpr uint32_t HP_HASHSIZE = 0x0004;

// Reasons a call failed, read with GetLastError on the failing thread.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t NTE_BAD_HASH = 0x80090002;
inline constexpr uint32_t NTE_BAD_ALGID = 0x80090008;
inline constexpr uint32_t NTE_BAD_FLAGS = 0x80090009;
inline constexpr uint32_t NTE_BAD_TYPE = 0x8009000A;
inline constexpr uint32_t NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr uint32_t NTE_BAD_KEYSET = 0x80090016;
inline constexpr uint32_t NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr uint32_t NTE_NO_MEMORY = 0x8009000E;
inline constexpr uint32_t NTE_FAIL = 0x80090020;
inline constexpr uint32_t NTE_PROV_DLL_NOT_FOUND = 0x8009001E;

struct TCryptProvider;
struct TCryptHash;
struct TCryptKey;
using HCRYPTPROV = TCryptProvider*;
using HCRYPTHASH = TCryptHash*;
using HCRYPTKEY = TCryptKey*;

// All calls answer true on success; on failure they leave their out
// parameters alone and set the thread's last error.

// Container and Provider must be empty (nullptr or ""): there are no named
// containers or providers. Flags must be CRYPT_VERIFYCONTEXT.
bool CryptAcquireContext(HCRYPTPROV& Prov, const char* Container, const char* Provider, uint32_t ProvType,
                         uint32_t Flags);
// Hash objects created from Prov must be destroyed before it is released.
bool CryptReleaseContext(HCRYPTPROV Prov, uint32_t Flags);

// A hash object for Algid (a digest without a key: Key must be 0). A digest
// this system's OpenSSL does not offer (MD2, MD4 as a rule) fails with
// NTE_BAD_ALGID.
bool CryptCreateHash(HCRYPTPROV Prov, ALG_ID Algid, uintptr_t Key, uint32_t Flags, HCRYPTHASH& Hash);
// Adds DataLen bytes. Fails with NTE_BAD_HASH_STATE once the value was read.
bool CryptHashData(HCRYPTHASH Hash, const void* Data, size_t DataLen, uint32_t Flags);
// Reads HP_ALGID (4 bytes), HP_HASHSIZE (4 bytes) or HP_HASHVAL (the digest).
// Data nullptr asks only for the length; a DataLen too small fails with
// ERROR_MORE_DATA and sets DataLen to what is needed. Reading HP_HASHVAL
// finishes the hash: later reads give the same value, added data fails.
bool CryptGetHashParam(HCRYPTHASH Hash, uint32_t Param, uint8_t* Data, uint32_t& DataLen, uint32_t Flags);
bool CryptDestroyHash(HCRYPTHASH Hash);

// An RC4 key made from BaseData's value, which this finishes as reading the
// value does: the first 16 bytes of the digest are a 128-bit key, without
// salt. Algid must be CALG_RC4 (else NTE_BAD_ALGID) and Flags 0 (else
// NTE_BAD_FLAGS); a digest shorter than the key fails with NTE_BAD_HASH.
// RC4 lives in OpenSSL's legacy provider, loaded on first use into a
// library context of its own: when it cannot be loaded the call fails with
// NTE_PROV_DLL_NOT_FOUND.
bool CryptDeriveKey(HCRYPTPROV Prov, ALG_ID Algid, HCRYPTHASH BaseData, uint32_t Flags, HCRYPTKEY& Key);
// Encrypt or decrypt (for RC4 the same) DataLen bytes at Data in place.
// The key stream runs on from call to call until a call with Final, after
// which the key starts afresh. Hash must be nullptr and Flags 0.
bool CryptEncrypt(HCRYPTKEY Key, HCRYPTHASH Hash, bool Final, uint32_t Flags, uint8_t* Data, size_t DataLen);
bool CryptDecrypt(HCRYPTKEY Key, HCRYPTHASH Hash, bool Final, uint32_t Flags, uint8_t* Data, size_t DataLen);
bool CryptDestroyKey(HCRYPTKEY Key);

uint32_t GetLastError();

}  // namespace crypto
