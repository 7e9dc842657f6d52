#pragma once
// The content digest: a fast 64-bit name for stored bytes (not a security measure).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace media {

// SipHash-1-3 with a zero key, fed piece by piece. The digested message of n content bytes is
// n as 8 little-endian bytes followed by the bytes; feeding that prefix is the caller's part.
// Other uses of the hash give it a key of their own.
class ContentDigest {
 public:
  ContentDigest() = default;
  ContentDigest(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}
  void update(std::span<const std::uint8_t> bytes);
  void update_length(std::uint64_t n);
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t m);
  void bulk(const std::uint8_t* p, std::size_t words);

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;  // up to 7 bytes not yet absorbed, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;  // message bytes so far, the length prefix included
};

// 16 lower-case hexadecimal digits, zero-padded.
std::string digest_text(std::uint64_t value);

// The digest text of an open file read from its start position to its end in pieces; the error
// number on failure, 0 when the file changed size while it was read.
std::expected<std::string, int> stream_digest(int fd);
inline constexpr const char* CHANGED_WHILE_READ_TEXT = "файл изменился во время чтения";

// Whether a file under a digest name may be taken for that content of `size` bytes. One of
// another size was cut short (a copy a power cut broke off, a file written at that name by
// hand) and is to be replaced; a folder or other entry there is left alone.
bool holds_content(const std::filesystem::path& p, std::uint64_t size);
// holds_content for a pool file brought in again: when it holds the content its time is made
// now, as for a file just put there, so the pool's clean-up (which spares young files only)
// does not take a picture a document has just come to use.
bool reuse_content(const std::filesystem::path& p, std::uint64_t size);

// The digest text of bytes held in memory.
std::string hash_name(std::span<const std::uint8_t> bytes);
std::string hash_name(std::string_view bytes);

}  // namespace media
