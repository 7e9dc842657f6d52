/*
 * Decodes a base64 public key file and a base64 signature file, then verifies two signatures: one
 * over the release (or its BLAKE2b-512 digest), one over the first signature joined with the
 * trusted comment. Both texts are parsed and their key ids compared before the crypto module is
 * requested, so malformed input is refused without loading it. The cryptography is reached through
 * a table of function pointers, obtained once and kept for the process. Failures return early as a
 * Russian sentence built by one helper.
 */
#include "src/support/sign.h"

#include <array>
#include <optional>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/platform/module.h"

namespace sign {

namespace {

namespace fs = std::filesystem;

// Ed25519 signs whole messages; a release signed without the prehash is read into memory only up
// to this size.
constexpr std::uint64_t WHOLE_FILE_CAP = 512ull << 20;

// The static result is initialised once, even with concurrent callers. A failed load is kept as
// well, so later checks return the same error without another attempt.
std::expected<const SignApi*, std::string> api() {
  static const std::expected<const SignApi*, std::string> loaded =
      []() -> std::expected<const SignApi*, std::string> {
    auto got = platform::load_module("libvorn-sign.so", "vorn_sign_api", "VORN_SIGN_MODULE");
    if (!got) return std::unexpected(got.error());
    return static_cast<const SignApi*>(*got);
  }();
  return loaded;
}

// Empty lines are dropped only from the end: "a\r\n\r\nb\n" gives "a", "", "b". Inner ones stay
// because verify_file picks lines by index.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line(text.substr(start, end == text.npos ? text.npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == text.npos) break;
    start = end + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::optional<std::string> decoded(std::string_view b64) {
  auto d = text::base64_decode(text::trim_unicode(b64));
  if (!d) return std::nullopt;
  return std::move(*d);
}

// No bounds check: the size of s must be checked before an offset is passed, and the pointer lives
// only as long as s is unchanged.
const std::uint8_t* bytes(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const std::uint8_t*>(s.data()) + at;
}

std::unexpected<std::string> refused(std::string why) {
  return std::unexpected("подпись обновления не принята: " + why);
}

}  // namespace

std::expected<void, std::string> verify_file(const fs::path& file, std::string_view signature_b64,
                                             std::string_view pubkey_b64) {
  // The public key file: a comment line, then "Ed" + key id (8) + key (32).
  auto pub_text = decoded(pubkey_b64);
  if (!pub_text) return refused("в программе нет ключа проверки");
  auto pub_lines = lines_of(*pub_text);
  std::optional<std::string> pub = pub_lines.size() >= 2 ? decoded(pub_lines[1]) : std::nullopt;
  if (!pub || pub->size() != 42 || pub->compare(0, 2, "Ed") != 0)
    return refused("в программе нет ключа проверки");

  // The signature file: comment, "Ed"/"ED" + key id + signature, trusted comment, its signature.
  auto sig_text = decoded(signature_b64);
  if (!sig_text) return refused("подпись не читается");
  auto sig_lines = lines_of(*sig_text);
  // The prefix is 17 characters, which is what makes the later substr(17) valid.
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
    return refused("подпись не читается");
  auto sig = decoded(sig_lines[1]);
  auto global = decoded(sig_lines[3]);
  // 74 is the 2-byte tag, 8-byte key id and 64-byte signature; the second signature is a bare 64
  // bytes with no header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return refused("подпись не читается");
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return refused("подпись не читается");
  // A differing key id gets its own message before the release file is read. Matching ids prove
  // nothing by themselves; the verify calls below decide.
  if (sig->compare(2, 8, *pub, 2, 8) != 0) return refused("подписано другим ключом");

  auto crypto = api();
  if (!crypto) return refused("модуль проверки не загрузился (" + crypto.error() + ")");

  std::string message;
  if (prehashed) {
    std::array<std::uint8_t, 64> digest{};
    if (!(*crypto)->blake2b512_file(file.c_str(), digest.data()))
      return refused("файл обновления не читается");
    message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  } else {
    auto whole = storage::read_bytes(file, storage::Links::Follow, WHOLE_FILE_CAP);
    if (!whole) return refused("файл обновления не читается");
    message = std::move(*whole);
  }
  // Offset 10 skips the tag and key id, which have the same layout in the key and the signature.
  if (!(*crypto)->ed25519_verify(bytes(*pub, 10), bytes(*sig, 10), bytes(message), message.size()))
    return refused("файл не совпадает с подписью");
  // The comment's signature covers the 64 raw signature bytes followed by the text after the
  // prefix: "trusted comment: v1" contributes only "v1". This binds the comment to this particular
  // signature.
  const std::string trusted = sig->substr(10, 64) + sig_lines[2].substr(17);
  if (!(*crypto)->ed25519_verify(bytes(*pub, 10), bytes(*global), bytes(trusted), trusted.size()))
    return refused("доверенный комментарий подписи изменён");
  return {};
}

}  // namespace sign
