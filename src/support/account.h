#pragma once
// The account key as the page sets it: kept in the desktop's secret store or the 0600 file, shown
// only by its tail, removed on request. The key itself never goes into an answer or a log.

#include <expected>
#include <string>

#include "src/shell/json.h"

namespace account {

// The longest key taken; the server's keys are far shorter.
inline constexpr std::size_t MAX_KEY = 512;

// The key as it will be kept: trimmed; "account:empty" when nothing is left, "account:bad" when
// it is too long or holds a control character (a header could not carry it).
std::expected<std::string, std::string> checked_key(std::string_view typed);

// Page commands. Each answers {tail, place}: the key's tail ("…" and its last four characters)
// or null, and "secret", "file" or null.
jsonx::json account_key_state();
std::expected<jsonx::json, std::string> account_key_set(std::string key);
std::expected<jsonx::json, std::string> account_key_clear();

}  // namespace account
