#include "src/store/projfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "src/core/json_scan.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/shell/json.h"
#include "src/store/storage.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = "vornd";
constexpr std::string_view kDefaultName = "project.vornd";

std::function<void(const fs::path&)> g_read_back_hook;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The position of the full stop that starts the extension; npos when there is none (no full
// stop, or only a leading one).
std::size_t extension_dot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return (dot == std::string_view::npos || dot == 0) ? std::string_view::npos : dot;
}

bool is_document_name(std::string_view name) {
  std::size_t dot = extension_dot(name);
  return dot != std::string_view::npos && ascii_iequals(name.substr(dot + 1), kExtension);
}

bool is_default_name(std::string_view name) {
  return ascii_iequals(name, kDefaultName);
}

std::string_view stem_of(std::string_view name) {
  std::size_t dot = extension_dot(name);
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// The last component of a path as UTF-8 text; nothing for an empty path, "/" alone or a path
// ending in "..". Trailing slashes and "." components are not components of their own.
std::optional<std::string> last_name(const fs::path& path) {
  const std::string& s = path.native();
  std::string_view last;
  bool found = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + i, end - i);
    if (!part.empty() && part != ".") {
      last = part;
      found = true;
    }
    i = end + 1;
  }
  if (!found || last == "..") return std::nullopt;
  return path_text(fs::path(std::string(last)));
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<ProjectEntries, std::string> parse_project_document(std::string_view bytes) {
  // Documents are mostly long texts: the one-pass reader takes them whole; only a document it
  // refuses goes through the generic reader, for the fault's description.
  if (auto fast = jsonx::parse_body(bytes); fast && fast->is_object()) {
    ProjectEntries out;
    bool texts = true;
    for (auto& [name, value] : fast->items()) {
      if (!value.is_string()) {
        texts = false;
        break;
      }
      out.emplace(name, std::move(value.get_ref<std::string&>()));
    }
    if (texts) return out;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object())
    return std::unexpected(std::string("expected an object, found ") + doc.type_name());
  ProjectEntries out;
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string())
      return std::unexpected("entry " + text::debug_quote(name) + " is not a text");
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

std::string project_document_bytes(const ProjectEntries& entries) {
  jsonx::json doc = jsonx::json::object();
  for (const auto& [name, value] : entries) doc[name] = value;
  // Bytes that are not UTF-8 are replaced here, so such entries fail the comparison after the
  // read-back instead of throwing.
  return jsonx::dump(doc);
}

std::optional<fs::path> newest_project_file(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::optional<fs::path> best;
  struct timespec best_time {};
  while (struct dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = path_text(fs::path(std::string(raw)));
    if (!is_document_name(name) || is_default_name(name)) continue;
    fs::path p = folder / std::string(raw);
    if (!is_regular(p)) continue;
    struct stat st {};
    struct timespec t {};
    if (::lstat(p.c_str(), &st) == 0) t = st.st_mtim;
    bool later = t.tv_sec > best_time.tv_sec ||
                 (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec);
    if (!best || later) {
      best = std::move(p);
      best_time = t;
    }
  }
  ::closedir(d);
  return best;
}

std::optional<fs::path> project_file_of(const fs::path& folder) {
  if (auto newest = newest_project_file(folder)) return newest;
  fs::path fallback = folder / std::string(kDefaultName);
  if (is_regular(fallback)) return fallback;
  return std::nullopt;
}

fs::path project_file_target(const fs::path& folder, const fs::path& given) {
  std::optional<std::string> name = last_name(given);
  if (name && is_document_name(*name) && !is_default_name(*name)) return given;
  std::string stem = name ? std::string(stem_of(*name)) : std::string();
  if (text::trim_unicode(stem).empty()) stem = "project";
  fs::path candidate = folder / (stem + "." + std::string(kExtension));
  const bool given_default = name && is_default_name(*name);
  if (!given_default && is_regular(candidate)) return candidate;
  if (auto newest = newest_project_file(folder)) return *newest;
  return given_default ? folder / std::string(kDefaultName) : candidate;
}

std::optional<fs::path> resolve_project_file(const fs::path& folder, const fs::path& given) {
  fs::path target = project_file_target(folder, given);
  if (is_regular(target)) return target;
  fs::path fallback = folder / std::string(kDefaultName);
  if (is_regular(fallback)) return fallback;
  if (auto of = project_file_of(folder)) return of;
  if (is_regular(given)) return given;
  return std::nullopt;
}

std::expected<ProjectEntries, std::string> write_project_file(
    const fs::path& target, const ProjectEntries& entries,
    const std::optional<fs::path>& previous) {
  ProjectEntries out = entries;
  // Whatever keeps the old document from being read only means nothing is carried over.
  if (auto old = read_bytes(previous ? *previous : target)) {
    if (auto doc = parse_project_document(*old)) {
      for (auto& [name, value] : *doc)
        if (project::is_extra_entry(name) && !out.contains(name)) out.emplace(name, value);
    }
  }
  if (target.has_parent_path() && target != target.root_path()) {
    if (int err = create_dir_all(target.parent_path())) return std::unexpected(os_error(err));
  }
  const std::string bytes = project_document_bytes(out);
  // The temporary file must read back as exactly the bytes and entries meant before it may
  // replace the document.
  auto verify = [&](const fs::path& tmp) -> std::expected<void, std::string> {
    if (g_read_back_hook) g_read_back_hook(tmp);
    auto back = read_bytes(tmp);
    if (!back) return std::unexpected(PROJECT_UNREADABLE_TEXT + os_error(back.error()));
    auto parsed = parse_project_document(*back);
    if (!parsed) return std::unexpected(PROJECT_DAMAGED_TEXT + parsed.error());
    if (*back != bytes || *parsed != out)
      return std::unexpected(std::string(PROJECT_MISMATCH_TEXT));
    return {};
  };
  // The document lies in the user's folder: its temporary file is one the next write can tell
  // was left by a killed writer.
  if (auto written =
          atomic_write(target, bytes, verify, Rights::Private, Flush::Whole, TempName::Owned);
      !written)
    return std::unexpected(written.error());
  return out;
}

void set_project_read_back_hook(std::function<void(const fs::path&)> hook) {
  g_read_back_hook = std::move(hook);
}

}  // namespace storage

namespace project {

bool is_extra_entry(std::string_view name) {
  if (name == "manifest.json" || name == "elements.json" || name == "media.json" ||
      name == "items.json")
    return false;
  return !name.starts_with("areas/");
}

}  // namespace project
