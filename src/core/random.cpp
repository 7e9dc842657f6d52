/*
 * Draws random bytes from the kernel and spells them as hexadecimal text.
 */
#include "src/core/random.h"

#include <sys/random.h>
#include <sys/types.h>

namespace randomness {

void fill(std::span<std::uint8_t> out) {
  for (std::size_t got = 0; got < out.size();) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    // A call may deliver fewer bytes than asked, so the next one requests only the rest.
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

std::string random_hex128() {
  std::uint8_t raw[16];
  fill(raw);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (std::uint8_t c : raw) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

}  // namespace randomness
