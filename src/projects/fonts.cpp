/*
 * Builds the list of installed font families and turns it into JSON for the page. A separately
 * loaded module names the font folders and parses the files; the code here walks the folders,
 * groups the faces and caches the result behind a mutex. Each scan_if_stale call still walks the
 * folders and stats the files, and a cache hit saves the reading and parsing. warm_cache does the
 * first scan in the background, and list_system_fonts returns the list or an error text.
 */
#include "src/projects/fonts.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/platform/module.h"

namespace fonts {
namespace {

namespace fs = std::filesystem;

// The font folder itself is level 0: root/a/b/c/x.ttf is found, root/a/b/c/d/x.ttf is not.
constexpr int kDepth = 3;  // folder levels below a font folder

// mu guards the other fields. count and stamp describe the files families was built from, and
// filled tells an empty result from no scan at all, as both have count 0 and stamp 0.
struct Cache {
  std::mutex mu;
  bool filled = false;
  std::size_t count = 0;
  std::uint64_t stamp = 0;
  std::vector<FontFamily> families;
};
// Never freed, since the detached warm-up thread may still use it while the process exits.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// The module is loaded once, and a failed load is remembered too: later calls get the same error
// without trying again.
std::expected<const ParserApi*, std::string> parser() {
  static const std::expected<const ParserApi*, std::string> loaded =
      []() -> std::expected<const ParserApi*, std::string> {
    auto got = platform::load_module("libvorn-fonts.so", "vorn_fonts_api", "VORN_FONTS_MODULE");
    if (!got) return std::unexpected(got.error());
    return static_cast<const ParserApi*>(*got);
  }();
  return loaded;
}

bool font_extension(const fs::path& p) {
  const std::string ext = text::to_lower(p.extension().string());
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

// Links are followed, so the depth limit is also what ends a loop of linked folders. seen drops
// files met twice when one listed folder lies inside another.
void walk(const fs::path& dir, int depth, std::vector<fs::path>& out, std::set<fs::path>& seen) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A listing error ends this folder only; what was found before it stays in out.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code sec;
    const fs::file_status st = fs::status(p, sec);  // links followed
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (depth < kDepth) walk(p, depth + 1, out, seen);
    } else if (fs::is_regular_file(st) && font_extension(p) && seen.insert(p).second) {
      out.push_back(p);
    }
  }
}

std::vector<fs::path> folders() {
  std::vector<fs::path> out;
  auto api = parser();
  if (!api) return out;
  for (const auto& f : (*api)->font_folders()) push_dir(out, f);
  return out;
}

}  // namespace

void push_dir(std::vector<fs::path>& list, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(path, ec)) || ec) return;
  // Compares component by component, so "/a//b" equals "/a/b". Links are not resolved here.
  for (const auto& have : list)
    if (std::equal(have.begin(), have.end(), path.begin(), path.end())) return;
  list.push_back(path);
}

std::vector<fs::path> font_files(const std::vector<fs::path>& list) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const auto& dir : list) walk(dir, 0, out, seen);
  return out;
}

std::vector<FontFamily> group(const std::vector<Face>& faces) {
  std::vector<FontFamily> families;
  for (const Face& f : faces) {
    // Families whose names start with a dot are left out, as are faces without a css name.
    if (f.css.empty() || f.family.starts_with(".")) continue;
    auto fam = std::find_if(families.begin(), families.end(),
                            [&](const FontFamily& x) { return x.name == f.family; });
    // insert may move the vector's storage, so fam is taken from its return value.
    if (fam == families.end()) fam = families.insert(families.end(), FontFamily{f.family, {}});
    const std::string css = text::to_lower(f.css);
    // The label is not compared: of two faces with equal weight, slant and css name, the first one
    // stays.
    bool dup = std::any_of(fam->variants.begin(), fam->variants.end(), [&](const FontVariant& v) {
      return v.weight == f.weight && v.italic == f.italic && text::to_lower(v.css) == css;
    });
    if (!dup) fam->variants.push_back({f.label, f.css, f.weight, f.italic});
  }
  for (auto& fam : families)
    std::stable_sort(fam.variants.begin(), fam.variants.end(),
                     [](const FontVariant& a, const FontVariant& b) {
                       // Upright comes before italic at equal weight: 400, 400 italic, 700.
                       return a.weight != b.weight ? a.weight < b.weight : (!a.italic && b.italic);
                     });
  std::stable_sort(families.begin(), families.end(), [](const FontFamily& a, const FontFamily& b) {
    return text::to_lower(a.name) < text::to_lower(b.name);
  });
  return families;
}

std::vector<FontFamily> scan_if_stale() {
  const std::vector<fs::path> files = font_files(folders());
  std::uint64_t stamp = 0;
  for (const auto& f : files) {
    struct stat st {};
    // A file skipped here does not affect the stamp but still counts in files.size().
    if (::stat(f.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    // Milliseconds: 5 s and 250,000,000 ns give 5250.
    const std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    stamp = std::max(stamp, ms);
  }
  Cache& c = cache();
  {
    // The lock is released before parsing, so readers are not held up. Two callers may then scan
    // at once, and the later one's result stays.
    std::lock_guard lock(c.mu);
    if (c.filled && c.count == files.size() && c.stamp == stamp) return c.families;
  }
  std::vector<Face> faces;
  if (auto api = parser())
    for (const auto& f : files) {
      // One file at a time, read whole while its faces are parsed.
      auto bytes = storage::read_bytes(f);
      if (!bytes) continue;
      auto got = (*api)->read_faces(*bytes);
      faces.insert(faces.end(), std::make_move_iterator(got.begin()),
                   std::make_move_iterator(got.end()));
    }
  std::vector<FontFamily> families = group(faces);
  std::lock_guard lock(c.mu);
  c.filled = true;
  // Both values were taken before parsing, so a file saved with a newer time during the scan
  // causes a fresh scan on the next call.
  c.count = files.size();
  c.stamp = stamp;
  c.families = families;
  return families;
}

void warm_cache() {
  try {
    std::thread([] { (void)scan_if_stale(); }).detach();
  } catch (const std::exception&) {
    // Without the thread the first call scans for itself.
  }
}

jsonx::json to_json(const std::vector<FontFamily>& families) {
  jsonx::json out = jsonx::json::array();
  for (const auto& fam : families) {
    jsonx::json variants = jsonx::json::array();
    for (const auto& v : fam.variants) {
      jsonx::json o = jsonx::json::object();
      o["label"] = v.label;
      o["css"] = v.css;
      o["weight"] = v.weight;
      o["italic"] = v.italic;
      variants.push_back(std::move(o));
    }
    jsonx::json f = jsonx::json::object();
    f["name"] = fam.name;
    f["variants"] = std::move(variants);
    out.push_back(std::move(f));
  }
  return out;
}

std::expected<jsonx::json, std::string> list_system_fonts() {
  constexpr const char* kFailed = "Не удалось прочитать системные шрифты: ";
  // Tested first, because scan_if_stale would turn a module that failed to load into an empty
  // list.
  if (auto api = parser(); !api) return std::unexpected(kFailed + api.error());
  try {
    return to_json(scan_if_stale());
  } catch (const std::exception& e) {
    return std::unexpected(kFailed + std::string(e.what()));
  }
}

}  // namespace fonts
