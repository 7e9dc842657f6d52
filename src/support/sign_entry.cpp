// libvorn-sign.so: OpenSSL's Ed25519 and BLAKE2b-512 for the release signature check.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "src/core/fileio.h"
#include "src/support/sign.h"

namespace {

// The key must point to 32 bytes and the signature to 64. A failed OpenSSL setup also returns
// false, so the caller sees it as a mismatch.
bool ed25519_verify(const std::uint8_t* key, const std::uint8_t* sig, const std::uint8_t* msg,
                    std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects an
  // explicit digest here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // The result can be negative on error, so only an exact 1 counts.
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

bool blake2b512_file(const char* path, std::uint8_t* out64) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path, "rb"), &std::fclose);
  if (!f) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return false;
  const storage::PageBuffer buf(1 << 20);
  while (true) {
    const std::size_t n = std::fread(buf.bytes(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.bytes(), n) != 1) return false;
    // A short read means end of file or an error, and ferror tells them apart after the loop. A
    // length that is an exact multiple of the buffer takes one more read, returning 0.
    if (n < buf.size()) break;
  }
  if (std::ferror(f.get())) return false;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out64, &len) == 1 && len == 64;
}

// Filled by position, so the order must follow the fields of SignApi.
const sign::SignApi kApi{&ed25519_verify, &blake2b512_file};

}  // namespace

// C linkage keeps the symbol name unmangled, so the loader can look it up as "vorn_sign_api".
extern "C" __attribute__((visibility("default"))) const sign::SignApi* vorn_sign_api() {
  return &kApi;
}
