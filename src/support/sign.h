#pragma once
// Signatures of downloaded releases: minisign files (Ed25519, or Ed25519 over a BLAKE2b-512 of the
// file), checked against the public key the build carries. The cryptography lives in the module
// libvorn-sign.so (OpenSSL), loaded on the first check.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sign {

// What the module gives.
struct SignApi {
  // Ed25519 over the message with a raw 32-byte key and a 64-byte signature.
  bool (*ed25519_verify)(const std::uint8_t* key, const std::uint8_t* sig, const std::uint8_t* msg,
                         std::size_t len);
  // BLAKE2b-512 of a file read in blocks; false when it cannot be read.
  bool (*blake2b512_file)(const char* path, std::uint8_t* out64);
};

// A file counts only when the signature (base64 of a minisign signature file) was made by the key
// (base64 of a minisign public-key file), over the file and over its trusted comment. The error is
// a Russian sentence for the page.
std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             std::string_view signature_b64,
                                             std::string_view pubkey_b64);

}  // namespace sign
