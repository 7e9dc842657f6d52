#include "src/store/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "shell/asset_scope.h"
#include "shell/shell.h"
#include "src/diag/actionlog.h"
#include "src/core/app.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/platform/paths.h"

namespace storage {

// ---- Storage root -----------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;


std::string root_error(int err) {
  return (err == EACCES || err == EPERM) ? DENIED_TEXT : os_error(err);
}

}  // namespace

std::expected<fs::path, std::string> config_path() {
  fs::path dir = platform::app_data_dir();
  if (int err = create_dir_all(dir)) return std::unexpected(os_error(err));
  return dir / "config.json";
}

AppConfig read_config() {
  auto path = config_path();
  if (!path) return {};
  auto bytes = read_if_readable(*path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  auto doc = jsonx::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("storage_root");
  if (it == doc->end() || it->is_null()) return {};
  if (!it->is_string()) return {};
  return AppConfig{it->get<std::string>()};
}

std::expected<void, std::string> write_config(const AppConfig& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  json doc = json::object();
  doc["storage_root"] = config.storage_root ? json(*config.storage_root) : json(nullptr);
  // Through the atomic writer: a crash mid-write must never forget the root.
  return atomic_write(*path, doc.dump(2));
}

std::expected<void, std::string> init_storage_root_in(const fs::path& root) {
  if (int err = create_dir_all(root / "backups")) return std::unexpected(root_error(err));
  if (int err = create_dir_all(root / "files" / "_media")) return std::unexpected(root_error(err));
  const fs::path probe = root / ".vorn-write-check.tmp";
  if (int err = plain_write(probe, "ok")) return std::unexpected(root_error(err));
  ::unlink(probe.c_str());
  const fs::path index = root / "files" / "_index.json";
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return atomic_write(index, std::string_view("{}"));
  return {};
}

void allow_asset_access(lib::App&) {
  AppConfig config = read_config();
  if (config.storage_root) (void)shell::asset_scope().allow_directory(*config.storage_root);
}

std::expected<void, std::string> init_storage_root(lib::App& app, std::string path) {
  std::expected<void, std::string> laid;
  try {
    laid = init_storage_root_in(path);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("task failed: ") + e.what());
  }
  const char* outcome = laid ? "ok" : (laid.error() == DENIED_TEXT ? "denied" : "fail");
  actionlog::note("app", "ui", "storage.pick", std::string("result=") + outcome,
                  laid ? std::nullopt : std::optional<bool>(false));
  if (!laid) return laid;
  AppConfig config = read_config();
  config.storage_root = std::move(path);
  if (auto w = write_config(config); !w) return w;
  allow_asset_access(app);
  return {};
}

json get_storage_root() {
  AppConfig config = read_config();
  return config.storage_root ? json(*config.storage_root) : json(nullptr);
}

std::expected<void, std::string> allow_asset_path(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("файла нет: " + path);
  return shell::asset_scope().allow_file(path);
}

// ---- Text helpers -----------------------------------------------------------------------------

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One UTF-8 sequence at s[i]: its code point and length, or length 0 with the length of the
// longest valid start (the maximal subpart that becomes one replacement character).
struct Decoded {
  char32_t c = 0;
  std::size_t len = 0;
  std::size_t bad = 1;
};

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, 0};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    need = 2, cp = c & 0x0F, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4)
    need = 3, cp = c & 0x07, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else
    return {0, 0, 1};
  std::size_t k = 0;
  for (; k < need; ++k) {
    std::size_t j = i + 1 + k;
    if (j >= s.size()) break;
    unsigned char d = b(j);
    if (k == 0 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (k == need) return {cp, need + 1, 0};
  return {0, 0, k + 1};
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    out.push_back(d.len ? d.c : 0xFFFD);
    i += d.len ? d.len : d.bad;
  }
  return out;
}

// glibc's C.UTF-8 carries the simple case mappings of the Unicode data.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t c) {
  if (locale_t l = utf8_locale())
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

char32_t simple_upper(char32_t c) {
  if (locale_t l = utf8_locale())
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l));
  return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

bool is_cased(char32_t c) {
  return simple_lower(c) != c || simple_upper(c) != c;
}

// Code points whose upper case is more than one code point (the unconditional special casings).
struct Expansion {
  char32_t c;
  const char* upper;
};
constexpr Expansion kUpperExpansions[] = {{0x00DF, "SS"},
                                          {0x0149, "\u02BCN"},
                                          {0x01F0, "J\u030C"},
                                          {0x0390, "\u0399\u0308\u0301"},
                                          {0x03B0, "\u03A5\u0308\u0301"},
                                          {0x0587, "\u0535\u0552"},
                                          {0x1E96, "H\u0331"},
                                          {0x1E97, "T\u0308"},
                                          {0x1E98, "W\u030A"},
                                          {0x1E99, "Y\u030A"},
                                          {0x1E9A, "A\u02BE"},
                                          {0x1F50, "\u03A5\u0313"},
                                          {0x1F52, "\u03A5\u0313\u0300"},
                                          {0x1F54, "\u03A5\u0313\u0301"},
                                          {0x1F56, "\u03A5\u0313\u0342"},
                                          {0x1F80, "\u1F08\u0399"},
                                          {0x1F81, "\u1F09\u0399"},
                                          {0x1F82, "\u1F0A\u0399"},
                                          {0x1F83, "\u1F0B\u0399"},
                                          {0x1F84, "\u1F0C\u0399"},
                                          {0x1F85, "\u1F0D\u0399"},
                                          {0x1F86, "\u1F0E\u0399"},
                                          {0x1F87, "\u1F0F\u0399"},
                                          {0x1F88, "\u1F08\u0399"},
                                          {0x1F89, "\u1F09\u0399"},
                                          {0x1F8A, "\u1F0A\u0399"},
                                          {0x1F8B, "\u1F0B\u0399"},
                                          {0x1F8C, "\u1F0C\u0399"},
                                          {0x1F8D, "\u1F0D\u0399"},
                                          {0x1F8E, "\u1F0E\u0399"},
                                          {0x1F8F, "\u1F0F\u0399"},
                                          {0x1F90, "\u1F28\u0399"},
                                          {0x1F91, "\u1F29\u0399"},
                                          {0x1F92, "\u1F2A\u0399"},
                                          {0x1F93, "\u1F2B\u0399"},
                                          {0x1F94, "\u1F2C\u0399"},
                                          {0x1F95, "\u1F2D\u0399"},
                                          {0x1F96, "\u1F2E\u0399"},
                                          {0x1F97, "\u1F2F\u0399"},
                                          {0x1F98, "\u1F28\u0399"},
                                          {0x1F99, "\u1F29\u0399"},
                                          {0x1F9A, "\u1F2A\u0399"},
                                          {0x1F9B, "\u1F2B\u0399"},
                                          {0x1F9C, "\u1F2C\u0399"},
                                          {0x1F9D, "\u1F2D\u0399"},
                                          {0x1F9E, "\u1F2E\u0399"},
                                          {0x1F9F, "\u1F2F\u0399"},
                                          {0x1FA0, "\u1F68\u0399"},
                                          {0x1FA1, "\u1F69\u0399"},
                                          {0x1FA2, "\u1F6A\u0399"},
                                          {0x1FA3, "\u1F6B\u0399"},
                                          {0x1FA4, "\u1F6C\u0399"},
                                          {0x1FA5, "\u1F6D\u0399"},
                                          {0x1FA6, "\u1F6E\u0399"},
                                          {0x1FA7, "\u1F6F\u0399"},
                                          {0x1FA8, "\u1F68\u0399"},
                                          {0x1FA9, "\u1F69\u0399"},
                                          {0x1FAA, "\u1F6A\u0399"},
                                          {0x1FAB, "\u1F6B\u0399"},
                                          {0x1FAC, "\u1F6C\u0399"},
                                          {0x1FAD, "\u1F6D\u0399"},
                                          {0x1FAE, "\u1F6E\u0399"},
                                          {0x1FAF, "\u1F6F\u0399"},
                                          {0x1FB2, "\u1FBA\u0399"},
                                          {0x1FB3, "\u0391\u0399"},
                                          {0x1FB4, "\u0386\u0399"},
                                          {0x1FB6, "\u0391\u0342"},
                                          {0x1FB7, "\u0391\u0342\u0399"},
                                          {0x1FBC, "\u0391\u0399"},
                                          {0x1FC2, "\u1FCA\u0399"},
                                          {0x1FC3, "\u0397\u0399"},
                                          {0x1FC4, "\u0389\u0399"},
                                          {0x1FC6, "\u0397\u0342"},
                                          {0x1FC7, "\u0397\u0342\u0399"},
                                          {0x1FCC, "\u0397\u0399"},
                                          {0x1FD2, "\u0399\u0308\u0300"},
                                          {0x1FD3, "\u0399\u0308\u0301"},
                                          {0x1FD6, "\u0399\u0342"},
                                          {0x1FD7, "\u0399\u0308\u0342"},
                                          {0x1FE2, "\u03A5\u0308\u0300"},
                                          {0x1FE3, "\u03A5\u0308\u0301"},
                                          {0x1FE4, "\u03A1\u0313"},
                                          {0x1FE6, "\u03A5\u0342"},
                                          {0x1FE7, "\u03A5\u0308\u0342"},
                                          {0x1FF2, "\u1FFA\u0399"},
                                          {0x1FF3, "\u03A9\u0399"},
                                          {0x1FF4, "\u038F\u0399"},
                                          {0x1FF6, "\u03A9\u0342"},
                                          {0x1FF7, "\u03A9\u0342\u0399"},
                                          {0x1FFC, "\u03A9\u0399"},
                                          {0xFB00, "FF"},
                                          {0xFB01, "FI"},
                                          {0xFB02, "FL"},
                                          {0xFB03, "FFI"},
                                          {0xFB04, "FFL"},
                                          {0xFB05, "ST"},
                                          {0xFB06, "ST"},
                                          {0xFB13, "\u0544\u0546"},
                                          {0xFB14, "\u0544\u0535"},
                                          {0xFB15, "\u0544\u053B"},
                                          {0xFB16, "\u054E\u0546"},
                                          {0xFB17, "\u0544\u053D"}};

}  // namespace

std::string path_text(const fs::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (d.len) {
      out.append(s, i, d.len);
      i += d.len;
    } else {
      out += kReplacement;
      i += d.bad;
    }
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::vector<char32_t> cps = code_points(s);
  std::string out;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x130) {
      out += "i\u0307";
    } else if (c == 0x3A3) {
      // Final sigma: after a cased letter and not before one.
      bool after = i > 0 && is_cased(cps[i - 1]);
      bool before = i + 1 < cps.size() && is_cased(cps[i + 1]);
      put_utf8(out, after && !before ? 0x3C2 : 0x3C3);
    } else {
      put_utf8(out, simple_lower(c));
    }
  }
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  for (char32_t c : code_points(s)) {
    auto it = std::lower_bound(std::begin(kUpperExpansions), std::end(kUpperExpansions), c,
                               [](const Expansion& e, char32_t v) { return e.c < v; });
    if (it != std::end(kUpperExpansions) && it->c == c)
      out += it->upper;
    else
      put_utf8(out, simple_upper(c));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> shell_assignments(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < n) {
    while (i < n && (is_blank(text[i]) || text[i] == '\n')) ++i;
    if (i >= n) break;
    if (text[i] == '#' || text[i] == ';') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    std::size_t key_start = i;
    while (i < n && text[i] != '=' && text[i] != '\n') ++i;
    std::string key(text.substr(key_start, i - key_start));
    while (!key.empty() && is_blank(key.back())) key.pop_back();
    if (i >= n || text[i] != '=') continue;  // a line without "=" is no assignment
    ++i;
    while (i < n && is_blank(text[i])) ++i;
    std::string value;
    std::size_t keep = 0;  // length of the value that trailing-blank trimming may not cut
    bool ended = false;
    while (i < n && !ended) {
      char c = text[i];
      if (c == '\n') {
        ended = true;
      } else if (c == '\'') {
        for (++i; i < n && text[i] != '\''; ++i) value += text[i];
        ++i;
        keep = value.size();
      } else if (c == '"') {
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < n) {
            char e = text[++i];
            if (e == '\n') continue;
            if (e != '"' && e != '\\' && e != '`' && e != '$') value += '\\';
            value += e;
          } else {
            value += text[i];
          }
        }
        ++i;
        keep = value.size();
      } else if (c == '\\' && i + 1 < n) {
        if (text[i + 1] != '\n') value += text[i + 1];
        i += 2;
        keep = value.size();
      } else {
        value += c;
        ++i;
      }
    }
    while (value.size() > keep && is_blank(value.back())) value.pop_back();
    bool valid = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (char k : key)
      if (!(std::isalnum(static_cast<unsigned char>(k)) || k == '_')) valid = false;
    if (valid) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<fs::path> xdg_user_dir(std::string_view dirs_file, std::string_view key,
                                     const std::optional<fs::path>& home) {
  std::optional<fs::path> found;
  for (const auto& [k, v] : shell_assignments(dirs_file)) {
    if (k != key) continue;
    if (v == "$HOME" || v.rfind("$HOME/", 0) == 0) {
      if (!home) continue;
      std::string rest = v.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      found = rest.empty() ? *home : *home / rest;
    } else if (!v.empty() && v.front() == '/') {
      found = fs::path(v);
    }
  }
  return found;
}

std::vector<std::string> drives_in(const std::vector<fs::path>& folders) {
  std::vector<std::string> entries;
  for (const fs::path& folder : folders) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(path_text(folder / std::string(name)));
    }
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end());
  entries.insert(entries.begin(), "/");
  return entries;
}

// ---- Places and pickers -----------------------------------------------------------------------

namespace {

std::optional<std::string> user_name() {
  if (const char* u = std::getenv("USER"); u && *u) return std::string(u);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return std::string(pw->pw_name);
  return std::nullopt;
}

// The chosen path of a dialog answer: a plain path, or the path of a local file URL.
std::optional<std::string> answer_path(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.front().empty()) return std::nullopt;
  const std::string& a = paths.front();
  if (a.find("://") == std::string::npos) return path_text(a);
  std::string local = text::file_url_path(a);
  if (local.empty()) return std::nullopt;
  return path_text(local);
}

// Shows the dialog from the main loop; `then` runs there with the outcome.
void show_dialog(lib::App& app, shell::FileDialog dialog,
                 std::function<void(std::optional<std::string>)> then) {
  shell::FileDialogDone done = [then](std::vector<std::string> paths) { then(answer_path(paths)); };
  shell::Shell& sh = app.shell();
  bool posted = sh.run_on_main(
      [&sh, dialog, done]() mutable { sh.show_file_dialog(std::move(dialog), std::move(done)); });
  if (!posted) done({});
}

void answer(const shell::Responder& reply, const std::optional<std::string>& path) {
  reply.respond(shell::Reply::value_of(path ? json(*path) : json(nullptr)));
}

}  // namespace

json user_places(const std::optional<fs::path>& home, std::string_view dirs_file) {
  auto place = [&](const char* key, const char* fallback) -> json {
    if (auto dir = xdg_user_dir(dirs_file, key, home)) return path_text(*dir);
    // No home: a made-up "/Desktop" or a relative name would send the user nowhere.
    if (!home) return nullptr;
    return path_text(*home / fallback);
  };
  json out = json::object();
  out["desktop"] = place("XDG_DESKTOP_DIR", "Desktop");
  out["downloads"] = place("XDG_DOWNLOAD_DIR", "Downloads");
  out["home"] = home ? json(path_text(*home)) : json(nullptr);
  return out;
}

json disk_places() {
  const std::optional<fs::path> home = platform::known_home();
  const std::string dirs = read_if_readable(platform::config_home() / "user-dirs.dirs").value_or("");

  std::vector<fs::path> volumes;
  if (auto user = user_name()) {
    volumes.push_back(fs::path("/media") / *user);
    volumes.push_back(fs::path("/run/media") / *user);
  }
  volumes.emplace_back("/mnt");

  json out = json::object();
  out["storage"] = get_storage_root();
  json mine = user_places(home, dirs);
  out["desktop"] = std::move(mine["desktop"]);
  out["downloads"] = std::move(mine["downloads"]);
  out["home"] = std::move(mine["home"]);
  out["drives"] = drives_in(volumes);
  return out;
}

void pick_directory(shell::Responder reply, shell::CallRequest& request, lib::App& app,
                    std::optional<std::string> title) {
  actionlog::note("app", "ui", "dialog.open", "kind=folder");
  shell::FileDialog dialog;
  dialog.kind = shell::FileDialog::Kind::PickFolder;
  dialog.window = request.window;
  dialog.title = std::move(title);
  show_dialog(app, std::move(dialog), [reply](std::optional<std::string> path) {
    actionlog::note("app", "ui", "dialog.result",
                    std::string("kind=folder picked=") + (path ? "true" : "false"));
    answer(reply, path);
  });
}

void pick_save_file(shell::Responder reply, shell::CallRequest& request, lib::App& app,
                    std::string default_name, std::optional<std::string> ext) {
  const std::string lower = to_lower(ext.value_or("json"));
  actionlog::note("app", "ui", "dialog.open", "kind=save");
  shell::FileDialog dialog;
  dialog.kind = shell::FileDialog::Kind::SaveFile;
  dialog.window = request.window;
  dialog.default_name = std::move(default_name);
  dialog.filters.push_back(shell::FileFilter{to_upper(lower), {lower}});
  show_dialog(app, std::move(dialog), [reply](std::optional<std::string> path) {
    actionlog::note("app", "ui", "dialog.result",
                    std::string("kind=save picked=") + (path ? "true" : "false"));
    answer(reply, path);
  });
}

}  // namespace storage
