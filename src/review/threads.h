#pragma once
// The page's thread commands (seen and read marks, close, reopen, a version's withdrawal) and
// the drafts kept per thread in drafts.json.

#include <cstdint>
#include <expected>
#include <string>

#include "src/review/engine.h"

namespace fb {

inline constexpr std::size_t DRAFT_CHARS = 4000;
inline constexpr std::size_t DRAFTS_KEPT = 500;

std::expected<json, json> fb_thread_seen(std::int64_t thread_id, std::int64_t upto);
std::expected<json, json> fb_thread_read(std::int64_t thread_id, std::int64_t upto);
std::expected<json, json> fb_thread_close(std::int64_t thread_id);
std::expected<json, json> fb_thread_reopen(std::int64_t thread_id);
std::expected<json, json> fb_version_withdraw(std::int64_t version_id);

std::expected<json, json> fb_drafts();
std::expected<json, json> fb_draft_save(std::int64_t thread_id, std::string text);

namespace store {
// Stores, replaces or (for a blank text) removes one draft, then drops the smallest thread ids
// beyond the kept number; a key that is not a decimal number counts as 0.
void put_draft(Drafts& drafts, std::int64_t thread_id, const std::string& text);
}  // namespace store

}  // namespace fb
