#include "src/store/digest.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "src/core/fileio.h"

namespace media {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

void ContentDigest::absorb(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void ContentDigest::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  length_ += n;
  while (tail_len_ > 0 && n > 0) {
    tail_ |= std::uint64_t(*p++) << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // The state lives in locals across the bulk loop so the compiler keeps it in registers.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t m = load_le64(p);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3;
  for (; n > 0; --n) tail_ |= std::uint64_t(*p++) << (8 * tail_len_++);
}

void ContentDigest::update_length(std::uint64_t n) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  update(le);
}

std::uint64_t ContentDigest::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string digest_text(std::uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[i] = kHex[value & 15];
  return out;
}

std::string hash_name(std::span<const std::uint8_t> bytes) {
  ContentDigest d;
  d.update_length(bytes.size());
  d.update(bytes);
  return digest_text(d.finish());
}

std::string hash_name(std::string_view bytes) {
  return hash_name(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, int> stream_digest(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  ContentDigest digest;
  digest.update_length(static_cast<std::uint64_t>(st.st_size));
  auto read =
      storage::read_stream(fd, [&](std::span<const std::uint8_t> piece) { digest.update(piece); });
  if (!read) return std::unexpected(read.error());
  // The length went into the digest first: a file that grew or shrank meanwhile has no digest.
  if (*read != static_cast<std::uint64_t>(st.st_size)) return std::unexpected(0);
  return digest_text(digest.finish());
}

}  // namespace media
