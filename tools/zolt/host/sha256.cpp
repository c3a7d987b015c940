#include "sha256.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#else
#include <nettle/sha2.h>
#endif

namespace zoltcli {
namespace {

std::string Hex(const unsigned char *digest, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

}  // namespace

#if defined(_WIN32)
// Windows has no nettle; its own CryptoAPI provider hashes the same way (XP SP3 and later).
std::string Sha256Hex(const std::uint8_t *data, std::size_t size) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  unsigned char digest[32];
  DWORD length = sizeof digest;
  bool ok = CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
            CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash);
  // CryptHashData takes a 32-bit length; a device file is at most 16 MiB.
  ok = ok && CryptHashData(hash, data, static_cast<DWORD>(size), 0) &&
       CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0) && length == sizeof digest;
  if (hash != 0) CryptDestroyHash(hash);
  if (provider != 0) CryptReleaseContext(provider, 0);
  if (!ok) throw std::runtime_error("the system cannot compute SHA-256 (CryptoAPI)");
  return Hex(digest, sizeof digest);
}
#else
std::string Sha256Hex(const std::uint8_t *data, std::size_t size) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, size, data);
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  return Hex(digest, sizeof digest);
}
#endif

}  // namespace zoltcli
