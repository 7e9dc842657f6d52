/*
 * Computes SHA-256 over byte spans, strings and whole files, with the compression step done either
 * in plain C++ or with the processor's SHA instructions. A Hasher carries the running state, the
 * byte total and up to 63 bytes that do not yet fill a block. update() sends full 64-byte blocks
 * to compress_blocks() and keeps the remainder, and finish() pads that remainder and writes out
 * the digest. file_hex() runs the same sequence over an opened file and returns hex text. Both
 * compression routines take and leave the state as words A to H in memory order, so they are
 * interchangeable.
 */
#include "src/store/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VORN_SHA_X86 1
#endif

#include "src/store/storage.h"

namespace sha256 {
namespace {

constexpr State kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The SHA-instruction path reads four constants at a time with an aligned load, which faults
// unless the table lies on a 16-byte boundary.
alignas(64) constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1 to 31: a count of 0 would shift left by 32, which is undefined for a 32-bit
// value.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

using CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

// Chosen on first use, so that hashing from another file's static initialiser works too; cpuid
// answers the same for the whole run.
void compress_blocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  // A local static is initialised once even when several threads hash for the first time together.
  static const CompressFn chosen =
      cpu_has_sha_ni() ? &compress_blocks_sha_ni : &compress_blocks_portable;
  chosen(state, data, blocks);
}

}  // namespace

bool cpu_has_sha_ni() {
#ifdef VORN_SHA_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Read out before the next query, which overwrites c.
  const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // The SHA flag alone is not enough: the routine also uses byte shuffles and alignr from SSSE3
  // and a blend from SSE4.1.
  return ssse3 && sse41 && (b & bit_SHA);
#else
  return false;
#endif
}

void compress_blocks_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
#pragma GCC unroll 48
    // Each new word draws on four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Unrolled, the eight-way renaming below costs no moves.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: going from h down to a, each variable takes its neighbour's old value
      // before that neighbour is overwritten, and e needs d before d becomes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}

#ifdef VORN_SHA_X86
// The SHA extensions keep the state as two vectors, ABEF and CDGH; each sha256rnds2 does two
// rounds, and sha256msg1/msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1"))) void compress_blocks_sha_ni(std::uint32_t* state,
                                                                  const std::uint8_t* data,
                                                                  std::size_t blocks) {
  // Reverses the bytes within each 32-bit lane, giving the same big-endian words as load_be32.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The trailing lane names run from the highest lane to the lowest, so the state as loaded here
  // would read DCBA.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    // Kept to be added back after the 64 rounds, as the portable version does with state[].
    const __m128i abef = state0, cdgh = state1;
    __m128i m[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byte_swap);
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g >= 4) {
        // m[g%4] holds words 4g-16..4g-13 and becomes words 4g..4g+3.
        __m128i w = _mm_sha256msg1_epu32(m[g % 4], m[(g + 1) % 4]);
        // For g = 4, msg1 has combined words 0..3 with words 1..4; this adds words 9..12, and msg2
        // then brings in words 14 and 15 plus the two words it has just made.
        w = _mm_add_epi32(w, _mm_alignr_epi8(m[(g + 3) % 4], m[(g + 2) % 4], 4));
        m[g % 4] = _mm_sha256msg2_epu32(w, m[(g + 3) % 4]);
      }
      __m128i wk =
          _mm_add_epi32(m[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      // Two rounds turn the old ABEF into the new CDGH, so only one vector is computed and the
      // variables swap roles. The second call swaps them back; its shuffle moves the upper two
      // words of wk to the low half, where the instruction reads them.
      state1 = _mm_sha256rnds2_epu32(state1, state0, wk);
      state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(wk, 0x0E));
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}
#else
// Keeps the name defined on other processors, where compress_blocks still refers to it.
void compress_blocks_sha_ni(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  compress_blocks_portable(state, data, blocks);
}
#endif

Hasher::Hasher() : state(kInitial) {}

// Works on a bare state: block must hold 64 bytes, and nothing is counted, buffered or padded.
void compress(State& state, const std::uint8_t* block) {
  compress_blocks(state.data(), block, 1);
}

void update(Hasher& h, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  h.total += n;
  if (h.buffered > 0) {
    // With 10 bytes buffered and 70 arriving, 54 complete the block and the other 16 are buffered
    // at the end.
    std::size_t take = std::min(n, 64 - h.buffered);
    std::memcpy(h.block.data() + h.buffered, p, take);
    h.buffered += take;
    p += take;
    n -= take;
    // Still short of a block means the input is used up.
    if (h.buffered < 64) return;
    compress_blocks(h.state.data(), h.block.data(), 1);
    h.buffered = 0;
  }
  // Full blocks are compressed straight from the caller's memory, without a copy through h.block.
  if (std::size_t whole = n / 64; whole > 0) {
    compress_blocks(h.state.data(), p, whole);
    p += whole * 64;
    n -= whole * 64;
  }
  if (n > 0) {
    std::memcpy(h.block.data(), p, n);
    // Assigned, not added: the buffer is empty whenever this point is reached. It stays below 64
    // between calls, which leaves finish() room for its marker byte.
    h.buffered = n;
  }
}

void update(Hasher& h, std::string_view bytes) {
  update(h, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size()));
}

// Works on its own copy, so a caller can take a digest midway and go on updating the original.
Digest finish(Hasher h) {
  const std::uint64_t bits = h.total * 8;
  h.block[h.buffered++] = 0x80;
  // The last 8 bytes of the final block hold the length. With 55 bytes buffered the marker makes
  // 56 and everything fits; with 56 it makes 57, so this block is zero-filled and compressed, and
  // the length goes into another.
  if (h.buffered > 56) {
    std::memset(h.block.data() + h.buffered, 0, 64 - h.buffered);
    compress_blocks(h.state.data(), h.block.data(), 1);
    h.buffered = 0;
  }
  std::memset(h.block.data() + h.buffered, 0, 56 - h.buffered);
  // The bit count is stored big-endian: a 3-byte message has 24 bits, so block[63] becomes 0x18
  // and the seven bytes before it 0.
  for (int i = 0; i < 8; ++i) h.block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  compress_blocks(h.state.data(), h.block.data(), 1);
  Digest out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      out[4 * i + j] = static_cast<std::uint8_t>(h.state[i] >> (24 - 8 * j));
  return out;
}

std::string hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// A failure to open or to read midway gives the system's error text, never a digest of the part
// read so far.
std::expected<std::string, std::string> file_hex(const std::filesystem::path& path) {
  auto opened = storage::open_regular(path);
  if (!opened) return std::unexpected(storage::os_error(opened.error()));
  Hasher h;
  auto read = storage::read_stream(opened->fd(),
                                   [&](std::span<const std::uint8_t> piece) { update(h, piece); });
  if (!read) return std::unexpected(storage::os_error(read.error()));
  return hex(finish(h));
}

}  // namespace sha256
