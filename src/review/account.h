#pragma once
// The user's own account on the review service: activating the exchange for this run, the
// public name and whether others may ask to be linked, deleting the account (and with it the
// queued work and the cache), and a new personal code.

#include <expected>
#include <optional>
#include <string>

#include "src/review/engine.h"

namespace fb {

// The account record, with "email_local" when the service stopped sending the address the cache
// still holds; the exchange active and the engine started or woken. "fb_disabled" leaves it
// inactive and starts nothing.
std::expected<json, json> fb_activate();
// The name trimmed and cut to 60 characters, the switch as given; the record kept in the cache.
std::expected<json, json> fb_me_save(std::optional<std::string> name,
                                     std::optional<bool> requests_enabled);
// Once the service confirmed the deletion: the journal and the cache emptied, the exchange
// switched off, "off" sent, the engine let go.
std::expected<json, json> fb_me_delete();
std::expected<json, json> fb_rotate_code();

}  // namespace fb
