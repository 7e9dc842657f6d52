#include "src/store/digest.h"

#include <fcntl.h>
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

constexpr std::size_t kPrefetchAhead = 8192;

}  // namespace

void ContentDigest::absorb(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

// sip_round over whole words, rearranged for speed: v3's rotation by 21 is split over its two
// parts and the next word xored in early, so only one xor follows the round's last add. The
// chain of dependent steps per word is four operations instead of five; the values are the same.
void ContentDigest::bulk(const std::uint8_t* p, std::size_t words) {
  // The state lives in locals so the compiler keeps it in registers; s is v3 with the word in.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_;
  std::uint64_t m = load_le64(p);
  std::uint64_t s = v3_ ^ m;
  auto round = [&](std::uint64_t next) {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += s;
    const std::uint64_t v3 = rotl(s, 16) ^ v2;
    // rotl(v3, 21) ^ next, from parts that are ready a step earlier than v3 itself.
    const std::uint64_t ahead = rotl(v2, 21) ^ (rotl(s, 37) ^ next);
    v0 += v3;
    s = ahead ^ v0;
    v0 ^= m;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
    m = next;
  };
  // Eight words to a cache line; the line a few pages on is asked for early, as the digest
  // mostly reads blocks another thread has just read in. Unrolled, as the rolled loop's register
  // choice put a slower form of add on the chain.
  std::size_t i = 1;
  for (; i + 8 <= words; i += 8) {
    __builtin_prefetch(p + 8 * i + kPrefetchAhead);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) round(load_le64(p + 8 * (i + k)));
  }
  for (; i < words; ++i) round(load_le64(p + 8 * i));
  round(0);
  v0_ = v0, v1_ = v1, v2_ = v2, v3_ = s;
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
  if (n >= 8) {
    bulk(p, n / 8);
    p += n / 8 * 8;
    n %= 8;
  }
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

bool reuse_content(const std::filesystem::path& p, std::uint64_t size) {
  if (!holds_content(p, size)) return false;
  ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
  return true;
}

bool holds_content(const std::filesystem::path& p, std::uint64_t size) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace media
