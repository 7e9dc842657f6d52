#pragma once
// The network diagnostic log: the newest 80 lines, stamped with the local time.

#include <string>
#include <string_view>
#include <vector>

namespace net {

// Appends one line, with home-folder paths and the login name masked.
void log_line(std::string_view text);
std::vector<std::string> log_lines();

}  // namespace net
