#pragma once
// The exchange's send rules: the one file-name rule for every name it stores or writes (names
// from senders and from the server included), the check of a version's files against its kind
// and the account's limits, the quality tier, and which files a refused commit wants again.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/review/api.h"

namespace fb::rules {

// One name that can be created in any folder: the last part of a path, characters that file
// systems refuse replaced by "_", blanks and dots trimmed from the end, device names prefixed,
// at most 120 characters and 240 bytes with a short extension kept. Never empty.
std::string safe_file_name(std::string_view name);

// "video": one file of role "video"; "images": at least one, all "image"; "frame": at least one,
// each "image" or "frame_full". Anything else: "kind_mismatch".
std::expected<void, std::string> check_kind(std::string_view kind,
                                            std::span<const std::string> roles);

enum class Tier { Standard, High };
// Absent, empty or "standard": standard; "high": high; anything else: none (refused).
std::optional<Tier> parse_tier(std::optional<std::string_view> text);

// A limit the files go past.
struct Breach {
  std::string code;  // "too_many_images" or "too_large"
  std::uint64_t limit = 0;
  std::uint64_t value = 0;     // the count of images, or the file's size
  std::uint64_t position = 0;  // the file's place in the list; the count again for images

  bool operator==(const Breach&) const = default;
};
// The files as (size, role) in order: too many images first, then the first file larger than
// the limit of its role and tier. An absent limit is no limit; a size equal to it passes.
std::expected<void, Breach> check_limits(
    std::span<const std::pair<std::uint64_t, std::string>> files, const Limits& limits, Tier tier);

// The files a refused commit wants again: "size_mismatch" the one file id when given,
// "upload_incomplete" the missing ids as given, any other code none.
std::vector<std::int64_t> commit_refusal_files(std::string_view code,
                                               std::span<const std::int64_t> missing,
                                               std::optional<std::int64_t> file_id);
// The same from the refusal itself: its data's "missing" integers and integer "file_id".
std::vector<std::int64_t> commit_refusal_files(const api::FbError& refusal);

}  // namespace fb::rules
