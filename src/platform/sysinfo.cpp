/*
 * Parses KEY=value lines into a map, from the first file that opens.
 */
#include "src/platform/sysinfo.h"

#include <fstream>

#include "src/core/text.h"

namespace platform {

std::map<std::string, std::string> os_release() {
  std::map<std::string, std::string> fields;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      // Needs two characters, so a lone quote stays: 'a b' becomes a b.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      // A repeated key keeps its last value.
      fields[line.substr(0, eq)] = text::to_valid_utf8(value);
    }
    break;
  }
  return fields;
}

}  // namespace platform
