#include "platform/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/rtl/modules.h"

namespace crypto {

// A provider context keeps nothing: every digest comes from OpenSSL's
// default library context.
struct TCryptProvider {
  uint32_t ProvType;
};

struct TCryptHash {
  ALG_ID Algid = 0;
  EVP_MD* Md = nullptr;
  EVP_MD_CTX* Ctx = nullptr;
  bool Finished = false;
  unsigned char Value[EVP_MAX_MD_SIZE] = {};
  unsigned ValueLen = 0;
};

struct TCryptKey {
  uint8_t Bytes[16] = {};
  // The running key stream; nullptr before the first call and after Final.
  EVP_CIPHER_CTX* Ctx = nullptr;
};

namespace {

// libcrypto, opened on first use instead of linked: its loading and
// constructors would weigh on every program's start, though only the few
// callers that hash or decrypt need it. The headers give the types.
#define BL_CRYPTO_FUNCTIONS(X) \
  X(ERR_clear_error)           \
  X(OSSL_LIB_CTX_new)          \
  X(OSSL_LIB_CTX_free)         \
  X(OSSL_PROVIDER_load)        \
  X(OSSL_PROVIDER_unload)      \
  X(EVP_CIPHER_fetch)          \
  X(EVP_CIPHER_CTX_new)        \
  X(EVP_CIPHER_CTX_free)       \
  X(EVP_CipherInit_ex2)        \
  X(EVP_CipherUpdate)          \
  X(EVP_MD_fetch)              \
  X(EVP_MD_free)               \
  X(EVP_MD_get_size)           \
  X(EVP_MD_CTX_new)            \
  X(EVP_MD_CTX_free)           \
  X(EVP_DigestInit_ex)         \
  X(EVP_DigestUpdate)          \
  X(EVP_DigestFinal_ex)        \
  X(OPENSSL_cleanse)

struct TCryptoApi {
#define BL_CRYPTO_MEMBER(Name) decltype(&::Name) Name = nullptr;
  BL_CRYPTO_FUNCTIONS(BL_CRYPTO_MEMBER)
#undef BL_CRYPTO_MEMBER
};

// The table, loaded once per process; null when the library or one of its
// functions is missing.
const TCryptoApi* CryptoApi() {
  static const TCryptoApi* const api = []() -> const TCryptoApi* {
    static TCryptoApi found;
    std::string error;
    const bool ok = vcl::LoadLibraryFunctions("libcrypto.so.3", error, [&](const vcl::TSymbolLookup& Lookup) {
#define BL_CRYPTO_RESOLVE(Name) found.Name = reinterpret_cast<decltype(found.Name)>(Lookup(#Name));
      BL_CRYPTO_FUNCTIONS(BL_CRYPTO_RESOLVE)
#undef BL_CRYPTO_RESOLVE
    });
    return ok ? &found : nullptr;
  }();
  return api;
}

// The loaded table, for objects that exist only once it loaded.
const TCryptoApi& Api() { return *CryptoApi(); }

thread_local uint32_t lastError = ERROR_SUCCESS;

bool Fail(uint32_t error) {
  lastError = error;
  return false;
}

bool Succeed() {
  lastError = ERROR_SUCCESS;
  return true;
}

constexpr uint32_t kRc4KeyBytes = 16;

// RC4 from OpenSSL's legacy provider, loaded once into a library context of
// its own: loading a provider into the default context would stop OpenSSL
// from loading its default provider there for everyone else. nullptr when
// the provider cannot be loaded. Kept for the life of the process.
const EVP_CIPHER* Rc4Cipher() {
  static const EVP_CIPHER* const cipher = []() -> const EVP_CIPHER* {
    const TCryptoApi* api = CryptoApi();
    if (api == nullptr) return nullptr;
    const TCryptoApi& c = *api;
    OSSL_LIB_CTX* libctx = c.OSSL_LIB_CTX_new();
    if (libctx == nullptr) return nullptr;
    OSSL_PROVIDER* legacy = c.OSSL_PROVIDER_load(libctx, "legacy");
    OSSL_PROVIDER* base = legacy != nullptr ? c.OSSL_PROVIDER_load(libctx, "default") : nullptr;
    EVP_CIPHER* rc4 = base != nullptr ? c.EVP_CIPHER_fetch(libctx, "RC4", nullptr) : nullptr;
    if (rc4 == nullptr) {
      if (base != nullptr) c.OSSL_PROVIDER_unload(base);
      if (legacy != nullptr) c.OSSL_PROVIDER_unload(legacy);
      c.OSSL_LIB_CTX_free(libctx);
    }
    c.ERR_clear_error();
    return rc4;
  }();
  return cipher;
}

void ResetKeyStream(TCryptKey* k) {
  Api().EVP_CIPHER_CTX_free(k->Ctx);
  k->Ctx = nullptr;
}

bool Rc4InPlace(HCRYPTKEY Key, HCRYPTHASH Hash, bool Final, uint32_t Flags, uint8_t* Data, size_t DataLen) {
  if (Key == nullptr || Hash != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Flags != 0) return Fail(NTE_BAD_FLAGS);
  if (Data == nullptr && DataLen > 0) return Fail(ERROR_INVALID_PARAMETER);
  if (Key->Ctx == nullptr) {
    Key->Ctx = Api().EVP_CIPHER_CTX_new();
    if (Key->Ctx == nullptr || Api().EVP_CipherInit_ex2(Key->Ctx, Rc4Cipher(), Key->Bytes, nullptr, 1, nullptr) != 1) {
      Api().ERR_clear_error();
      ResetKeyStream(Key);
      return Fail(NTE_FAIL);
    }
  }
  // OpenSSL takes int lengths: long data goes in pieces.
  for (size_t done = 0; done < DataLen;) {
    const int piece = static_cast<int>(std::min<size_t>(DataLen - done, INT_MAX / 2));
    int out = 0;
    if (Api().EVP_CipherUpdate(Key->Ctx, Data + done, &out, Data + done, piece) != 1 || out != piece) {
      Api().ERR_clear_error();
      ResetKeyStream(Key);
      return Fail(NTE_FAIL);
    }
    done += static_cast<size_t>(piece);
  }
  if (Final) ResetKeyStream(Key);
  return Succeed();
}

const char* DigestName(ALG_ID Algid) {
  switch (Algid) {
    case CALG_MD2: return "MD2";
    case CALG_MD4: return "MD4";
    case CALG_MD5: return "MD5";
    case CALG_SHA1: return "SHA1";
    case CALG_SHA_256: return "SHA256";
    case CALG_SHA_384: return "SHA384";
    case CALG_SHA_512: return "SHA512";
    default: return nullptr;
  }
}

void FreeHash(TCryptHash* h) {
  Api().EVP_MD_CTX_free(h->Ctx);
  Api().EVP_MD_free(h->Md);
  delete h;
}

// Copies a 4-byte value out under the length rules of CryptGetHashParam.
bool PutDword(uint32_t value, uint8_t* Data, uint32_t& DataLen) {
  const uint32_t need = sizeof(uint32_t);
  if (Data == nullptr) {
    DataLen = need;
    return Succeed();
  }
  if (DataLen < need) {
    DataLen = need;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(Data, &value, need);
  DataLen = need;
  return Succeed();
}

}  // namespace

bool CryptAcquireContext(HCRYPTPROV& Prov, const char* Container, const char* Provider, uint32_t ProvType,
                         uint32_t Flags) {
  if ((Container != nullptr && *Container != '\0') || (Provider != nullptr && *Provider != '\0'))
    return Fail(NTE_BAD_KEYSET);
  if (ProvType != PROV_RSA_AES && ProvType != PROV_RSA_FULL) return Fail(NTE_PROV_TYPE_NOT_DEF);
  if (Flags != CRYPT_VERIFYCONTEXT) return Fail(NTE_BAD_FLAGS);
  auto* p = new (std::nothrow) TCryptProvider{ProvType};
  if (p == nullptr) return Fail(NTE_NO_MEMORY);
  Prov = p;
  return Succeed();
}

bool CryptReleaseContext(HCRYPTPROV Prov, uint32_t Flags) {
  if (Prov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Flags != 0) return Fail(NTE_BAD_FLAGS);
  delete Prov;
  return Succeed();
}

bool CryptCreateHash(HCRYPTPROV Prov, ALG_ID Algid, uintptr_t Key, uint32_t Flags, HCRYPTHASH& Hash) {
  if (Prov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Flags != 0) return Fail(NTE_BAD_FLAGS);
  // Keyed hashes (MACs) need keys, which this provider does not make.
  if (Key != 0) return Fail(NTE_BAD_ALGID);
  const char* name = DigestName(Algid);
  if (name == nullptr) return Fail(NTE_BAD_ALGID);
  if (CryptoApi() == nullptr) return Fail(NTE_PROV_DLL_NOT_FOUND);
  auto* h = new (std::nothrow) TCryptHash;
  if (h == nullptr) return Fail(NTE_NO_MEMORY);
  h->Algid = Algid;
  // Digests of the legacy provider (MD2, MD4) are not loaded: they are
  // simply not available here.
  h->Md = Api().EVP_MD_fetch(nullptr, name, nullptr);
  if (h->Md == nullptr) {
    Api().ERR_clear_error();
    FreeHash(h);
    return Fail(NTE_BAD_ALGID);
  }
  h->Ctx = Api().EVP_MD_CTX_new();
  if (h->Ctx == nullptr || Api().EVP_DigestInit_ex(h->Ctx, h->Md, nullptr) != 1) {
    Api().ERR_clear_error();
    FreeHash(h);
    return Fail(NTE_FAIL);
  }
  Hash = h;
  return Succeed();
}

bool CryptHashData(HCRYPTHASH Hash, const void* Data, size_t DataLen, uint32_t Flags) {
  if (Hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Flags != 0) return Fail(NTE_BAD_FLAGS);
  if (Hash->Finished) return Fail(NTE_BAD_HASH_STATE);
  if (DataLen == 0) return Succeed();
  if (Data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Api().EVP_DigestUpdate(Hash->Ctx, Data, DataLen) != 1) {
    Api().ERR_clear_error();
    return Fail(NTE_FAIL);
  }
  return Succeed();
}

bool CryptGetHashParam(HCRYPTHASH Hash, uint32_t Param, uint8_t* Data, uint32_t& DataLen, uint32_t Flags) {
  if (Hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Flags != 0) return Fail(NTE_BAD_FLAGS);
  switch (Param) {
    case HP_ALGID: return PutDword(Hash->Algid, Data, DataLen);
    case HP_HASHSIZE: return PutDword(static_cast<uint32_t>(Api().EVP_MD_get_size(Hash->Md)), Data, DataLen);
    case HP_HASHVAL: {
      const uint32_t need = static_cast<uint32_t>(Api().EVP_MD_get_size(Hash->Md));
      if (Data == nullptr) {
        DataLen = need;
        return Succeed();
      }
      if (DataLen < need) {
        DataLen = need;
        return Fail(ERROR_MORE_DATA);
      }
      if (!Hash->Finished) {
        if (Api().EVP_DigestFinal_ex(Hash->Ctx, Hash->Value, &Hash->ValueLen) != 1) {
          Api().ERR_clear_error();
          return Fail(NTE_FAIL);
        }
        Hash->Finished = true;
      }
      std::memcpy(Data, Hash->Value, Hash->ValueLen);
      DataLen = Hash->ValueLen;
      return Succeed();
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

bool CryptDestroyHash(HCRYPTHASH Hash) {
  if (Hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  FreeHash(Hash);
  return Succeed();
}

bool CryptDeriveKey(HCRYPTPROV Prov, ALG_ID Algid, HCRYPTHASH BaseData, uint32_t Flags, HCRYPTKEY& Key) {
  if (Prov == nullptr || BaseData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Algid != CALG_RC4) return Fail(NTE_BAD_ALGID);
  if (Flags != 0) return Fail(NTE_BAD_FLAGS);
  uint8_t value[EVP_MAX_MD_SIZE];
  uint32_t len = sizeof value;
  if (!CryptGetHashParam(BaseData, HP_HASHVAL, value, len, 0)) return false;
  if (len < kRc4KeyBytes) return Fail(NTE_BAD_HASH);
  // Asked before a key exists, so that a missing cipher is told at once.
  if (Rc4Cipher() == nullptr) return Fail(NTE_PROV_DLL_NOT_FOUND);
  auto* k = new (std::nothrow) TCryptKey;
  if (k == nullptr) return Fail(NTE_NO_MEMORY);
  std::memcpy(k->Bytes, value, kRc4KeyBytes);
  Key = k;
  return Succeed();
}

bool CryptEncrypt(HCRYPTKEY Key, HCRYPTHASH Hash, bool Final, uint32_t Flags, uint8_t* Data, size_t DataLen) {
  return Rc4InPlace(Key, Hash, Final, Flags, Data, DataLen);
}

bool CryptDecrypt(HCRYPTKEY Key, HCRYPTHASH Hash, bool Final, uint32_t Flags, uint8_t* Data, size_t DataLen) {
  return Rc4InPlace(Key, Hash, Final, Flags, Data, DataLen);
}

bool CryptDestroyKey(HCRYPTKEY Key) {
  if (Key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ResetKeyStream(Key);
  Api().OPENSSL_cleanse(Key->Bytes, sizeof Key->Bytes);
  delete Key;
  return Succeed();
}

uint32_t GetLastError() { return lastError; }

}  // namespace crypto
