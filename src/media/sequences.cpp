/*
 * Gathers, imports and deletes image sequences, meaning files whose names differ in a frame
 * number. split finds the last run of digits before the extension, and split_numbered_name builds
 * on it the parts that sequence_siblings compares to find the frames belonging to a picked file.
 * import_sequence copies given files into a folder derived from an id, sorts them by number and
 * describes them by a printf-style pattern, a start and a count. delete_sequence derives its
 * folder the same way, so it needs the id used for the import.
 */
#include "src/media/sequences.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/files.h"
#include "src/projects/copyjob.h"
#include "src/store/storage.h"

namespace fs = std::filesystem;

namespace ffmpeg {
namespace {

using jsonx::json;

// A plain range test does not depend on the locale and accepts negative char values, so the bytes
// of multi-byte UTF-8 characters are simply not digits.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The last component when it is a plain name in UTF-8.
std::optional<std::string> plain_name(const fs::path& p) {
  std::string name = p.filename().string();
  // The name is later joined to a destination folder, where an empty name or "." would mean the
  // folder itself and ".." its parent.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
    return std::nullopt;
  return name;
}

// Empty only when no storage root is configured; the folder itself need not exist.
std::optional<fs::path> seq_folder(std::string_view id) {
  auto config = storage::read_config();
  if (!config.storage_root) return std::nullopt;
  return fs::path(*config.storage_root) / "files" / "_seq" / files::safe_file_name(id);
}

// The views point into the name given to split and are valid only as long as that text. digits_at
// is an offset into the stem.
struct Split {
  std::string_view stem, ext;
  std::size_t digits_at = 0, width = 0;
};
// For "shot01_0042_v.png" the stem is "shot01_0042_v", digits_at is 7 and width is 4; the earlier
// "01" stays in the prefix. Digits in the extension do not count, so "clip.mp4" gives nothing, as
// does a name that is all extension, like ".png".
std::optional<Split> split(std::string_view name) {
  Split s;
  const auto dot = name.rfind('.');
  s.stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  s.ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (s.stem.empty()) return std::nullopt;
  std::size_t end = s.stem.size();
  while (end > 0 && !is_digit(s.stem[end - 1])) --end;
  if (end == 0) return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && is_digit(s.stem[begin - 1])) --begin;
  s.digits_at = begin;
  s.width = end - begin;
  return s;
}

}  // namespace

// In a printf-style pattern "%%" stands for one literal percent sign, so "50%_" becomes "50%%_"
// and cannot be read as a counter.
std::string percent_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::optional<NumberedName> split_numbered_name(std::string_view name) {
  auto s = split(name);
  if (!s) return std::nullopt;
  const std::string_view digits = s->stem.substr(s->digits_at, s->width);
  std::uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so n is at most 32 bits wide before the next multiplication and
    // the 64-bit value cannot overflow, however long the run of digits.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  NumberedName out;
  out.prefix = std::string(s->stem.substr(0, s->digits_at));
  out.tail = std::string(s->stem.substr(s->digits_at + s->width));
  // Lower-cased for comparison, so ".PNG" and ".png" match; frame_number needs the original
  // spelling and takes it from split.
  out.ext = text::to_lower(s->ext);
  out.width = s->width;
  out.number = static_cast<std::uint32_t>(n);
  // A leading zero shows a fixed width: "007" is padded, while "7", "10" and a lone "0" are not.
  out.padded = s->width >= 2 && digits.front() == '0';
  return out;
}

// "a%b_0042.PNG" gives the pattern "a%%b_%04d.PNG" and the number 42. The width is a minimum, so
// "7.png" gives "%01d.png", which also expands to "10.png".
std::optional<std::pair<std::string, std::uint32_t>> frame_number(std::string_view name) {
  auto n = split_numbered_name(name);
  if (!n) return std::nullopt;
  const auto s = split(name);
  return std::pair{percent_escaped(n->prefix) + "%0" + std::to_string(n->width) + "d" +
                       percent_escaped(n->tail) + percent_escaped(s->ext),
                   n->number};
}

// Orders by value, so 9 comes before 10, with equal numbers ordered by name. Names without a
// number go to the front, which import_sequence relies on.
void sort_by_frame(std::vector<std::string>& names) {
  auto key = [](const std::string& name) -> std::optional<std::uint32_t> {
    auto n = split_numbered_name(name);
    return n ? std::optional(n->number) : std::nullopt;
  };
  std::vector<std::pair<std::optional<std::uint32_t>, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is only a cast here: the key is computed before emplace_back constructs the pair and
  // empties the name.
  for (auto& n : names) keyed.emplace_back(key(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;  // none orders first
    return a.second < b.second;
  });
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

// "shot_0001.png" gives "shot", while "0001.png" has nothing but digits in its stem and gives an
// empty string.
std::string sequence_base_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  while (!stem.empty() &&
         (is_digit(stem.back()) || stem.back() == '-' || stem.back() == '.' || stem.back() == '_'))
    stem.remove_suffix(1);
  return std::string(stem);
}

std::expected<std::vector<std::string>, std::string> sequence_siblings(std::string path) {
  const fs::path p(path);
  if (path.empty() || p.relative_path().empty())
    return std::unexpected(std::string(NO_FOLDER_TEXT));
  const fs::path parent = p.parent_path();
  auto picked_name = plain_name(p);
  if (!picked_name) return std::unexpected(std::string(UNREADABLE_NAME_TEXT));
  auto picked = split_numbered_name(*picked_name);
  if (!picked) return std::unexpected(std::string(NO_NUMBER_TEXT));

  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return std::unexpected(storage::os_error(ec.value()));
  std::vector<std::pair<std::uint32_t, std::string>> members;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // symlink_status does not follow links, so links are skipped along with folders, even when
    // they point to a matching image.
    const auto st = it->symlink_status(kind_ec);
    if (kind_ec || st.type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    auto n = split_numbered_name(name);
    if (!n || n->prefix != picked->prefix || n->tail != picked->tail || n->ext != picked->ext)
      continue;
    // Picking "0042" accepts names exactly four digits wide, including "1000". Picking "9" accepts
    // "10" but not "010".
    if (picked->padded ? n->width != picked->width : n->padded) continue;
    members.emplace_back(n->number, text::to_valid_utf8((parent / name).string()));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(members.size());
  for (auto& m : members) out.push_back(std::move(m.second));
  return out;
}

std::expected<json, std::string> import_sequence(std::string id, std::vector<std::string> paths) {
  if (paths.empty()) return std::unexpected(std::string(NOTHING_TO_IMPORT_TEXT));
  auto folder = seq_folder(id);
  if (!folder) return std::unexpected(std::string(storage::NO_ROOT_TEXT));
  if (int err = storage::create_dir_all(*folder); err != 0)
    return std::unexpected(storage::os_error(err));
  std::vector<std::string> names;
  for (const std::string& src : paths) {
    auto name = plain_name(fs::path(src));
    // Paths without a usable file name are skipped, whereas the first copy that fails ends the
    // import with its error.
    if (!name) continue;
    // Through a work name beside the copy: a failed copy never leaves half a frame under the
    // frame's own name.
    auto copied = copyjob::copy_file(src, *folder / *name, std::nullopt, nullptr);
    if (!copied) return std::unexpected(copied.error());
    names.push_back(std::move(*name));
  }
  if (names.empty()) return std::unexpected(std::string(NOTHING_TO_IMPORT_TEXT));
  const std::size_t count = names.size();
  sort_by_frame(names);
  // Names without a number sort first, so a number in the front name proves that all the names
  // have one. It is also the lowest number, hence the start: frames 0008 to 0012 give start 8 and
  // count 5.
  auto first = frame_number(names.front());
  if (!first) return std::unexpected(std::string(NO_NUMBERS_TEXT));
  json r = json::object();
  r["dir"] = text::to_valid_utf8(folder->string());
  r["pattern"] = first->first;
  r["start"] = first->second;
  r["count"] = count;
  r["name"] = sequence_base_name(names.front());
  return r;
}

std::expected<bool, std::string> delete_sequence(std::string id) {
  auto folder = seq_folder(id);
  if (!folder) return std::unexpected(std::string(storage::NO_ROOT_TEXT));
  std::error_code ec;
  // A link at the name is not a sequence folder: nothing it points to is touched.
  const auto st = fs::symlink_status(*folder, ec);
  // A missing folder also ends here, so deleting the same id again answers false, not an error.
  if (ec || st.type() != fs::file_type::directory) return false;
  fs::remove_all(*folder, ec);
  if (ec) return std::unexpected(storage::os_error(ec.value()));
  return true;
}

}  // namespace ffmpeg
