#include "src/core/random.h"

#include <sys/random.h>
#include <sys/types.h>

namespace randomness {

std::string random_hex128() {
  unsigned char raw[16];
  for (std::size_t got = 0; got < sizeof raw;) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char c : raw) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

}  // namespace randomness
