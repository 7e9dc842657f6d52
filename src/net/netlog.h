#pragma once
// The network log: the newest 80 lines of network activity, stamped with the local time and
// cleaned of the user's name, paths and URL queries before they are stored. Kept in memory only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

inline constexpr std::size_t LOG_LINES = 80;

// Cleans, stamps ("%H:%M:%S %:z") and appends one line; the oldest beyond 80 go.
void log_line(std::string_view text);
// The newest n lines, oldest first.
std::vector<std::string> tail(std::size_t n);

// The text as it may be stored or leave the machine: the user name (USERNAME, else USER) as
// "<пользователь>" where it stands as a word, path tokens cut to their last component, URL
// queries and fragments dropped and URL user parts as "<скрыто>@".
std::string scrub(std::string_view text);
// The same with the user name given.
std::string scrub_as(std::string_view text, std::string_view user);

// Page commands.
std::nullptr_t log_audio_missing(std::string label);
std::nullptr_t log_canvas_diag(std::string code, std::string detail);

}  // namespace net
