/*
 * Checks the hash, key derivation and stream cipher calls through their handles, comparing digests
 * with known values. The fixture acquires a provider context before a test body and releases it
 * afterwards. The tests create hashes from that context, feed them, read their parameters and
 * destroy them; a key derived from a hash stays usable after the hash is gone. Refusals show as a
 * false result and, in many places, as a last error that is read straight after the call, before
 * another call can replace it.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace crypto;

// Two lower-case digits per byte, zero-padded, so 0x0a gives "0a" and the text can be compared
// directly with the expected digests.
std::string Hex(const uint8_t* p, uint32_t n) {
  std::string s;
  // Two digits and the terminating zero that the append below relies on.
  char b[3];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// A provider context for each test, released at the end.
class CryptoTest : public ::testing::Test {
protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use fProv
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(CryptAcquireContext(fProv, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)); }
  void TearDown() override { EXPECT_TRUE(CryptReleaseContext(fProv, 0)); }

  // The digest of Parts fed in turn, or "" when the hash cannot be made.
  std::string Digest(ALG_ID alg, const std::vector<std::string>& parts) {
    HCRYPTHASH h = nullptr;
    // No other crypto call follows a refused create, so its error code still stands when the
    // caller reads GetLastError.
    if (!CryptCreateHash(fProv, alg, 0, 0, h)) return "";
    for (const std::string& p : parts) EXPECT_TRUE(CryptHashData(h, p.data(), p.size(), 0));
    // Room for the longest digest asked for here, the 64 bytes of SHA-512. len goes in as the
    // capacity and comes back as the digest's size, so an MD5 value prints as 32 characters.
    uint8_t value[64];
    uint32_t len = sizeof value;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value, len, 0));
    EXPECT_TRUE(CryptDestroyHash(h));
    return Hex(value, len);
  }

  HCRYPTPROV fProv = nullptr;
};

// Expected values from md5sum, sha1sum, sha256sum, sha384sum and sha512sum.
TEST_F(CryptoTest, DigestsOfKnownInputs) {
  struct Case {
    ALG_ID alg;
    const char* abc;
    const char* empty;
  };
  const Case cases[] = {
      {CALG_MD5, "900150983cd24fb0d6963f7d28e17f72", "d41d8cd98f00b204e9800998ecf8427e"},
      {CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {CALG_SHA_384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {CALG_SHA_512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
       "ce80e2a9ac94fa54ca49f",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd474"
       "17a81a538327af927da3e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Digest(c.alg, {"abc"}), c.abc) << std::hex << c.alg;
    // Data in pieces, empty pieces among them, hashes as one.
    EXPECT_EQ(Digest(c.alg, {"a", "", "bc"}), c.abc) << std::hex << c.alg;
    // With no parts, CryptHashData is not called at all: a hash that was created but not fed must
    // still yield the digest of empty input.
    EXPECT_EQ(Digest(c.alg, {}), c.empty) << std::hex << c.alg;
  }
  // One million "a" (md5sum of the same bytes), fed in uneven pieces.
  std::vector<std::string> parts;
  // The sizes run 1, 4, 13, 40 and so on. Twelve pieces make 398574 bytes; the thirteenth would be
  // 797161 long, and std::min cuts it to the 601426 still missing.
  for (size_t done = 0, n = 1; done < 1000000; done += n, n = n * 3 + 1) parts.emplace_back(std::min(n, 1000000 - done), 'a');
  EXPECT_EQ(Digest(CALG_MD5, parts), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST_F(CryptoTest, SizeAndAlgorithmParameters) {
  struct Case {
    ALG_ID alg;
    uint32_t size;
  };
  const Case cases[] = {{CALG_MD5, 16}, {CALG_SHA1, 20}, {CALG_SHA_256, 32}, {CALG_SHA_384, 48}, {CALG_SHA_512, 64}};
  for (const Case& c : cases) {
    HCRYPTHASH h = nullptr;
    ASSERT_TRUE(CryptCreateHash(fProv, c.alg, 0, 0, h));
    // len is both input and output: the capacity before the call, the size of the result after it.
    // It is therefore set again before each read that passes a buffer of known size.
    uint32_t value = 0, len = sizeof value;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<uint8_t*>(&value), len, 0));
    EXPECT_EQ(value, c.size);
    EXPECT_EQ(len, 4u);
    len = sizeof value;
    EXPECT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<uint8_t*>(&value), len, 0));
    EXPECT_EQ(value, c.alg);
    // Length queries and short buffers say how much is needed.
    len = 0;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, len, 0));
    EXPECT_EQ(len, c.size);
    // Shorter than the smallest digest in the table (16 bytes), so the read below has to fail for
    // each algorithm while len still reports the full size.
    uint8_t small[8];
    len = sizeof small;
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small, len, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(len, c.size);
    EXPECT_FALSE(CryptGetHashParam(h, 99, small, len, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    EXPECT_TRUE(CryptDestroyHash(h));
  }
}

TEST_F(CryptoTest, ValueIsFinalOnceRead) {
  HCRYPTHASH h = nullptr;
  ASSERT_TRUE(CryptCreateHash(fProv, CALG_MD5, 0, 0, h));
  ASSERT_TRUE(CryptHashData(h, "abc", 3, 0));
  uint8_t first[16], second[16];
  uint32_t len = 16;
  ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, first, len, 0));
  EXPECT_FALSE(CryptHashData(h, "d", 1, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  // Even an empty piece is refused, so the refusal depends on the state of the hash and not on the
  // amount of data.
  EXPECT_FALSE(CryptHashData(h, "", 0, 0));
  len = 16;
  ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, second, len, 0));
  // A second read repeats the first value, and the refused "d" has left no trace: the digest is
  // still that of "abc".
  EXPECT_EQ(Hex(second, 16), Hex(first, 16));
  EXPECT_EQ(Hex(first, 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(CryptDestroyHash(h));
}

TEST_F(CryptoTest, UnknownOrMissingAlgorithmsAreRefused) {
  HCRYPTHASH h = nullptr;
  // RC4 (a cipher), HMAC (needs a key), nonsense.
  for (ALG_ID alg : {ALG_ID{0x6801}, ALG_ID{0x8009}, ALG_ID{0}, ALG_ID{0xFFFF}}) {
    EXPECT_FALSE(CryptCreateHash(fProv, alg, 0, 0, h)) << std::hex << alg;
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  }
  // h was passed by reference to four refused creates; none may leave a handle behind.
  EXPECT_EQ(h, nullptr);
  // The algorithm is valid here; the nonzero third argument alone causes the refusal.
  EXPECT_FALSE(CryptCreateHash(fProv, CALG_MD5, 1, 0, h));
  // MD2 and MD4 live in OpenSSL's legacy provider, which is not loaded as a
  // rule: then they are refused, never answered with another digest.
  struct Legacy {
    ALG_ID alg;
    const char* abc;
  };
  for (const Legacy& c : {Legacy{CALG_MD2, "da853b0d3f88d99b30283a69e6ded6bb"},
                          Legacy{CALG_MD4, "a448017aaf21d8525fc10ae87aa6729d"}}) {
    // Both outcomes pass: a refused create, seen as an empty text with its error code still in
    // place, or the correct digest.
    std::string d = Digest(c.alg, {"abc"});
    if (d.empty())
      EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    else
      EXPECT_EQ(d, c.abc);
  }
}

// RC4 keys: the first 16 bytes of the hash value, the key stream running on
// until a call with Final. The bytes against another implementation are
// checked by the hash stream's tests.
TEST_F(CryptoTest, Rc4KeysFromAHash) {
  // Hashes the password with SHA-1 and derives an RC4 key, which the caller must destroy. The
  // checks are EXPECT because ASSERT macros need a function returning void, and this one returns
  // the result of the derivation.
  auto derive = [this](const std::string& password, HCRYPTKEY& key) {
    HCRYPTHASH h = nullptr;
    EXPECT_TRUE(CryptCreateHash(fProv, CALG_SHA1, 0, 0, h));
    EXPECT_TRUE(CryptHashData(h, password.data(), password.size(), 0));
    const bool ok = CryptDeriveKey(fProv, CALG_RC4, h, 0, key);
    // The hash is finished, as reading its value finishes it.
    EXPECT_FALSE(CryptHashData(h, "x", 1, 0));
    // The key is used after this point, so it must not depend on the hash handle.
    EXPECT_TRUE(CryptDestroyHash(h));
    return ok;
  };
  HCRYPTKEY key = nullptr;
  ASSERT_TRUE(derive("password", key)) << std::hex << GetLastError();

  std::vector<uint8_t> plain(1000);
  // The cast wraps modulo 256: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> whole = plain;
  // Encryption works in place. Final is true, so the key stream is back at its start for the run
  // in pieces below.
  ASSERT_TRUE(CryptEncrypt(key, nullptr, true, 0, whole.data(), whole.size()));
  EXPECT_NE(whole, plain);
  // In pieces, the stream runs on; after Final it starts afresh.
  std::vector<uint8_t> pieces = plain;
  // The pieces of 1, 0, 500 and 499 bytes add up to 1000, and just the last one passes Final. The
  // empty piece must not move the stream.
  ASSERT_TRUE(CryptEncrypt(key, nullptr, false, 0, pieces.data(), 1));
  ASSERT_TRUE(CryptEncrypt(key, nullptr, false, 0, pieces.data() + 1, 0));
  ASSERT_TRUE(CryptEncrypt(key, nullptr, false, 0, pieces.data() + 1, 500));
  ASSERT_TRUE(CryptEncrypt(key, nullptr, true, 0, pieces.data() + 501, 499));
  EXPECT_EQ(pieces, whole);
  // RC4 XORs the data with the key stream, so decrypting needs the same stream from its beginning,
  // which the Final call above has restored.
  ASSERT_TRUE(CryptDecrypt(key, nullptr, true, 0, pieces.data(), pieces.size()));
  EXPECT_EQ(pieces, plain);

  // Another password, another stream.
  HCRYPTKEY other = nullptr;
  ASSERT_TRUE(derive("Password", other));
  std::vector<uint8_t> changed = plain;
  ASSERT_TRUE(CryptEncrypt(other, nullptr, true, 0, changed.data(), changed.size()));
  // Both buffers started from the same plain text, so a difference comes from the key stream, here
  // after changing the case of one letter.
  EXPECT_NE(changed, whole);

  EXPECT_FALSE(CryptEncrypt(key, nullptr, true, 1, pieces.data(), 1));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_FALSE(CryptEncrypt(key, nullptr, true, 0, nullptr, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CryptEncrypt(nullptr, nullptr, true, 0, pieces.data(), 1));
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_TRUE(CryptDestroyKey(other));
  EXPECT_FALSE(CryptDestroyKey(nullptr));

  HCRYPTHASH h = nullptr;
  ASSERT_TRUE(CryptCreateHash(fProv, CALG_MD5, 0, 0, h));
  // Cleared so that the check after the three refused derivations can tell that none of them
  // stored a key.
  key = nullptr;
  EXPECT_FALSE(CryptDeriveKey(fProv, CALG_MD5, h, 0, key));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  EXPECT_FALSE(CryptDeriveKey(fProv, CALG_RC4, h, 0x00800000, key));  // a key length: not offered
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_FALSE(CryptDeriveKey(fProv, CALG_RC4, nullptr, 0, key));
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(CryptDestroyHash(h));
}

// Does without the fixture, because acquiring the context is itself what is tested.
TEST(CryptoContext, OnlyVerifyContextsWithoutNamedContainers) {
  HCRYPTPROV p = nullptr;
  EXPECT_FALSE(CryptAcquireContext(p, nullptr, nullptr, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_FALSE(CryptAcquireContext(p, "keys", nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_FALSE(CryptAcquireContext(p, nullptr, nullptr, 12345, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
  // Three refusals in a row must leave the handle null.
  EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(CryptAcquireContext(p, "", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  // The refusals above left an error code behind; a successful acquire has to clear it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CryptReleaseContext(p, 0));
  EXPECT_FALSE(CryptReleaseContext(nullptr, 0));
}

}  // namespace
