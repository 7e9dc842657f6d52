/*
 * Decides names, kinds, tiers and limits for a version's files, and which files a refused commit
 * needs again, from the arguments alone and with no state kept between calls. Names are cleaned
 * and shortened by code points but also measured in UTF-8 bytes. The checks answer with a code or
 * a Breach that the caller can turn into a refusal. The FbError form of commit_refusal_files only
 * unpacks JSON and leaves the decision to the plain form.
 */
#include "src/review/rules.h"

#include <algorithm>

#include "src/core/text.h"

namespace fb::rules {
namespace {

constexpr std::size_t MAX_CHARS = 120;
// NAME_MAX is 255 bytes: 120 characters of a four-byte script would not fit, and the name must
// still take a ".part" or a numbered prefix.
constexpr std::size_t MAX_BYTES = 240;
// The dot is counted: ".jpeg" takes 6 of the 10 bytes.
constexpr std::size_t MAX_EXT_BYTES = 10;

bool reserved(char32_t c) {
  return text::is_control(c) ||
         std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos;
}

char32_t upper(char32_t c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// CON, PRN, AUX, NUL, and COM or LPT with one digit, in any ASCII case.
bool device_name(std::u32string_view head) {
  std::u32string up(head);
  std::transform(up.begin(), up.end(), up.begin(), upper);
  if (up == U"CON" || up == U"PRN" || up == U"AUX" || up == U"NUL") return true;
  return up.size() == 4 && (up.starts_with(U"COM") || up.starts_with(U"LPT")) && up[3] >= '0' &&
         up[3] <= '9';
}

std::size_t utf8_size(std::u32string_view s) {
  return text::from_code_points(s).size();
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  // Either slash counts as a separator. A name that ends in one becomes empty here and comes out
  // as "file".
  if (const std::size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos)
    name.remove_prefix(cut + 1);
  std::u32string cps = text::code_points(name);
  for (char32_t& c : cps)
    if (reserved(c)) c = U'_';
  const std::string replaced = text::from_code_points(cps);
  // Trimming follows the replacement, and the loop then takes dots and spaces in any mix: "a. ."
  // ends as "a", and ".." becomes empty.
  std::string_view kept = text::trim_unicode(replaced);
  while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.remove_suffix(1);
  if (kept.empty()) return "file";
  std::u32string out = text::code_points(kept);
  // Only the part before the first dot is tested, so "con.tar.gz" becomes "_con.tar.gz". The
  // underscore goes in before the length test and is counted by it.
  if (device_name(std::u32string_view(out).substr(0, out.find(U'.')))) out.insert(0, 1, U'_');
  if (out.size() <= MAX_CHARS && utf8_size(out) <= MAX_BYTES) return text::from_code_points(out);
  std::u32string ext;
  if (const std::size_t dot = out.rfind(U'.'); dot != std::u32string::npos) {
    const std::u32string_view tail = std::u32string_view(out).substr(dot);
    // A longer tail is not treated as an extension; it stays in the stem and is cut with it.
    if (utf8_size(tail) <= MAX_EXT_BYTES) ext = tail;
  }
  std::u32string stem = out.substr(0, out.size() - ext.size());
  // The extension has at most 10 bytes, hence at most 10 characters, so the subtraction cannot
  // wrap. With ".mp4" the stem keeps up to 116 characters.
  stem.resize(std::min(stem.size(), MAX_CHARS - ext.size()));
  // Whole code points are dropped, so no UTF-8 sequence is split. With ".mp4", 116 four-byte
  // characters shrink to 59: 236 + 4 = 240 bytes.
  const std::size_t ext_bytes = utf8_size(ext);
  while (utf8_size(stem) + ext_bytes > MAX_BYTES) stem.pop_back();
  return text::from_code_points(stem + ext);
}

std::expected<void, std::string> check_kind(std::string_view kind,
                                            std::span<const std::string> roles) {
  // all_of is true for an empty list, which is why its users also test for emptiness.
  const auto all = [&](auto pred) { return std::all_of(roles.begin(), roles.end(), pred); };
  bool ok = false;
  if (kind == "video")
    ok = roles.size() == 1 && roles[0] == "video";
  else if (kind == "images")
    ok = !roles.empty() && all([](const std::string& r) { return r == "image"; });
  else if (kind == "frame")
    ok = !roles.empty() &&
         all([](const std::string& r) { return r == "image" || r == "frame_full"; });
  if (!ok) return std::unexpected(std::string("kind_mismatch"));
  return {};
}

std::optional<Tier> parse_tier(std::optional<std::string_view> text) {
  if (!text || text->empty() || *text == "standard") return Tier::Standard;
  if (*text == "high") return Tier::High;
  return std::nullopt;
}

std::expected<void, Breach> check_limits(
    std::span<const std::pair<std::uint64_t, std::string>> files, const Limits& limits, Tier tier) {
  const auto is_image = [](const std::string& role) {
    return role == "image" || role == "frame_full";
  };
  const auto images = static_cast<std::uint64_t>(
      std::count_if(files.begin(), files.end(), [&](const auto& f) { return is_image(f.second); }));
  if (limits.images_max && images > *limits.images_max)
    return std::unexpected(Breach{"too_many_images", *limits.images_max, images, images});
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [size, role] = files[i];
    // A role that is neither video nor image leaves this empty and passes at any size.
    std::optional<std::uint64_t> limit;
    if (role == "video")
      limit = tier == Tier::High ? limits.video_bytes_high : limits.video_bytes;
    else if (is_image(role))
      limit = limits.image_bytes;
    if (limit && size > *limit) return std::unexpected(Breach{"too_large", *limit, size, i});
  }
  return {};
}

std::vector<std::int64_t> commit_refusal_files(std::string_view code,
                                               std::span<const std::int64_t> missing,
                                               std::optional<std::int64_t> file_id) {
  if (code == "size_mismatch") return file_id ? std::vector{*file_id} : std::vector<std::int64_t>{};
  if (code == "upload_incomplete") return {missing.begin(), missing.end()};
  return {};
}

std::vector<std::int64_t> commit_refusal_files(const api::FbError& refusal) {
  std::vector<std::int64_t> missing;
  std::optional<std::int64_t> file_id;
  // When data is not an object both values stay empty, so even the two known codes ask for no
  // file. Entries of "missing" that are not integers are skipped.
  if (refusal.data.is_object()) {
    if (const auto it = refusal.data.find("missing"); it != refusal.data.end() && it->is_array())
      for (const json& id : *it)
        if (auto n = store::as_i64(id)) missing.push_back(*n);
    if (const auto it = refusal.data.find("file_id"); it != refusal.data.end())
      file_id = store::as_i64(*it);
  }
  return commit_refusal_files(refusal.code, missing, file_id);
}

}  // namespace fb::rules
