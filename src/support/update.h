#pragma once
// Whether a newer release is offered for this machine, and the notes of the releases between two
// versions. Downloading and installing belong to the updater plugin.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace update {

using json = jsonx::json;

// The platform words of this build.
inline constexpr std::string_view OS_WORD = "linux";
inline constexpr std::string_view ARCH_WORD = "x86_64";

// True when b is newer than a (numbers at the start of each "."-piece; missing ones are 0).
bool newer(std::string_view a, std::string_view b);
// True unless the address names a download for another platform.
bool fits_platform(std::string_view url, std::string_view os);
// A version that may go into the updater path unchanged: [0-9A-Za-z.+-]+.
bool path_safe_version(std::string_view version);

struct ReleaseNote {
  std::string version, notes, notes_en;
  std::int64_t released_at = 0;
};
std::expected<std::vector<ReleaseNote>, std::string> parse_release_notes(std::string_view body);

// Page commands.
std::expected<json, std::string> update_offer(std::string current);
std::nullptr_t update_check(std::string current);
std::expected<json, std::string> release_notes(std::string from, std::string to);

}  // namespace update
