/*
 * Prepares and records the folder the program stores its data in, and answers the page's questions
 * about places on disk. A chosen root passes in a fixed order: the path must be absolute, the
 * folder is laid out and probed for writing, config.json is written, and then asset access is
 * granted from that record. No copy of the root is held in memory, so readers go back to
 * config.json. Shell-style text parsing supplies the desktop and download folders, and the two
 * pickers run on the main loop and answer later through their responder.
 */
#include "src/store/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "src/shell/asset_scope.h"
#include "src/shell/shell.h"
#include "src/diag/actionlog.h"
#include "src/core/app.h"
#include "src/core/grants.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/platform/paths.h"

namespace storage {

// ---- Storage root -----------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;


// A refused permission becomes a fixed code instead of system text, because init_storage_root
// compares against that code to choose its log word and its message.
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
  // Null is what write_config stores when there is no root, so it reads back as an empty record.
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

// Goes from folders to write probe to index, stopping at the first failure. Creating the
// subfolders also creates the root itself when it is missing, which the probe then relies on.
// Running it again on a folder already laid out keeps its contents.
std::expected<void, std::string> init_storage_root_in(const fs::path& root) {
  if (int err = create_dir_all(root / "backups")) return std::unexpected(root_error(err));
  if (int err = create_dir_all(root / "files" / "_media")) return std::unexpected(root_error(err));
  // A fresh name each time: a link planted at a fixed probe name would be written through.
  auto probe = create_unique(root, ".vorn-write-check.", ".tmp");
  if (!probe) return std::unexpected(root_error(probe.error()));
  const int written = write_all(probe->fd, "ok");
  // The result of close counts too, since some file systems report a failed write only there. The
  // probe is unlinked before either error is looked at, so a failed check leaves no file behind.
  const int closed = ::close(probe->fd) == 0 ? 0 : errno;
  ::unlink(probe->path.c_str());
  if (int err = written ? written : closed) return std::unexpected(root_error(err));
  const fs::path index = root / "files" / "_index.json";
  struct stat st {};
  // The empty index is written only when none is found; an existing one is kept, so choosing a
  // folder already in use does not lose its entries.
  if (::stat(index.c_str(), &st) != 0) return atomic_write(index, std::string_view("{}"));
  return {};
}

void allow_asset_access(lib::App&) {
  AppConfig config = read_config();
  if (config.storage_root) (void)shell::asset_scope().allow_directory(*config.storage_root);
}

std::string relative_root_text(std::string_view path) {
  return "Путь «" + std::string(path) +
         "» не полный. Укажите папку хранилища полным путём от корня диска, начиная с «/», "
         "например /home/имя/Vorn: иначе папка зависела бы от того, откуда запущена программа.";
}

std::string root_failed_text(std::string_view path, std::string_view cause) {
  return "Не удалось подготовить папку хранилища «" + std::string(path) + "»: " +
         std::string(cause) +
         ". Проверьте, что диск подключён и на нём есть место, а на месте папки не лежит "
         "файл, или выберите другую папку.";
}

std::expected<void, std::string> init_storage_root(lib::App& app, std::string path) {
  // A relative root resolves against whatever folder the program was started from, so the same
  // record would name another folder on the next start.
  if (!fs::path(path).is_absolute()) {
    actionlog::note("app", "ui", "storage.pick", "result=fail", false);
    return std::unexpected(relative_root_text(path));
  }
  std::expected<void, std::string> laid;
  // Path handling and allocation can throw, and this turns such an exception into an ordinary
  // error text for the page.
  try {
    laid = init_storage_root_in(path);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("task failed: ") + e.what());
  }
  const char* outcome = laid ? "ok" : (laid.error() == DENIED_TEXT ? "denied" : "fail");
  actionlog::note("app", "ui", "storage.pick", std::string("result=") + outcome,
                  laid ? std::nullopt : std::optional<bool>(false));
  // The denied code stays a code: the page words it with the folder it tried.
  if (!laid)
    return std::unexpected(laid.error() == DENIED_TEXT ? laid.error()
                                                       : root_failed_text(path, laid.error()));
  // Reached only once the folder is laid out and writable, so a failed choice leaves the
  // previously recorded root in force.
  AppConfig config = read_config();
  config.storage_root = std::move(path);
  if (auto w = write_config(config); !w) return w;
  // Must follow the write: the grant takes the root from config.json, not from this call's
  // argument.
  allow_asset_access(app);
  return {};
}

json get_storage_root() {
  AppConfig config = read_config();
  return config.storage_root ? json(*config.storage_root) : json(nullptr);
}

std::expected<void, std::string> allow_asset_path(std::string path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while folders, pipes and devices are
  // refused.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("файла нет: " + path);
  return shell::asset_scope().allow_file(path);
}

// ---- Text helpers -----------------------------------------------------------------------------

bool page_path_ok(std::string_view path) {
  // A NUL would end the path early in C calls, so the name checked and the name opened could
  // differ.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return false;
  // Compares whole components: "/a/../b" is refused, while "/a..b/c" passes.
  for (const auto& part : fs::path(path))
    if (part == "..") return false;
  return true;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

// A single pass with one index over the text; each round skips blanks and comments, then reads a
// key and its value. Assignments come back in file order with repeats included, and callers let
// the last one win.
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
    // The index rests on the newline or the end here, so the next round skips it and starts on a
    // fresh line.
    if (i >= n || text[i] != '=') continue;  // a line without "=" is no assignment
    ++i;
    while (i < n && is_blank(text[i])) ++i;
    std::string value;
    // For A="x " followed by blanks, the quoted part sets this to 2, so the blank inside the
    // quotes stays and those after it go. An unquoted value leaves it at 0, and all its trailing
    // blanks are cut.
    std::size_t keep = 0;  // length of the value that trailing-blank trimming may not cut
    bool ended = false;
    while (i < n && !ended) {
      char c = text[i];
      if (c == '\n') {
        ended = true;
      } else if (c == '\'') {
        // Newlines inside quotes belong to the value. A quote left open runs to the end of the
        // text; the step past the closing quote may then put the index beyond the end, which the
        // bounds checks accept.
        for (++i; i < n && text[i] != '\''; ++i) value += text[i];
        ++i;
        keep = value.size();
      } else if (c == '"') {
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < n) {
            char e = text[++i];
            if (e == '\n') continue;
            // Inside double quotes a backslash disappears only before these four characters or a
            // newline; "\n" typed as two characters stays two characters.
            if (e != '"' && e != '\\' && e != '`' && e != '$') value += '\\';
            value += e;
          } else {
            value += text[i];
          }
        }
        ++i;
        keep = value.size();
      } else if (c == '\\' && i + 1 < n) {
        // Outside quotes the backslash goes and the next character is taken literally, while an
        // escaped newline joins two lines. Moving the keep mark protects an escaped blank from
        // trimming.
        if (text[i + 1] != '\n') value += text[i + 1];
        i += 2;
        keep = value.size();
      } else {
        value += c;
        ++i;
      }
    }
    while (value.size() > keep && is_blank(value.back())) value.pop_back();
    // A name may not start with a digit and holds only letters, digits and underscores, so "export
    // A=b" is dropped because its key contains a blank.
    bool valid = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (char k : key)
      if (!(std::isalnum(static_cast<unsigned char>(k)) || k == '_')) valid = false;
    if (valid) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<fs::path> xdg_user_dir(std::string_view dirs_file, std::string_view key,
                                     const std::optional<fs::path>& home) {
  // Overwritten by each later usable entry, so the last one wins; an unusable entry leaves the
  // earlier result in place.
  std::optional<fs::path> found;
  for (const auto& [k, v] : shell_assignments(dirs_file)) {
    if (k != key) continue;
    // The slash is part of the test so that "$HOMEX/a" is not taken for the home folder.
    if (v == "$HOME" || v.rfind("$HOME/", 0) == 0) {
      if (!home) continue;
      // Five is the length of "$HOME". Leading slashes must go, because joining an absolute path
      // would replace the home folder: "$HOME//Docs" becomes "Docs" under home.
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
    // A folder that is absent or cannot be opened adds nothing, and the rest are still listed.
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(path_text(folder / std::string(name)));
    }
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end());
  // Inserted after sorting so that the root of the file system stays first.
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
  // An empty answer means that nothing was chosen.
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
  // The callback is copied into the posted task, so this copy is still usable if posting is
  // refused. It then reports no choice, and the page still gets its answer.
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
  // A user-dirs file that cannot be read counts as empty text, which leads to the default folder
  // names under home.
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
  // The dialog finishes after this function has returned, so the responder is captured by value
  // and nothing from the request is kept by reference.
  show_dialog(app, std::move(dialog), [reply](std::optional<std::string> path) {
    actionlog::note("app", "ui", "dialog.result",
                    std::string("kind=folder picked=") + (path ? "true" : "false"));
    // The files of a folder the user picked may be sent for review.
    if (path) grants::note_open_choice(*path);
    answer(reply, path);
  });
}

void pick_save_file(shell::Responder reply, shell::CallRequest& request, lib::App& app,
                    std::string default_name, std::optional<std::string> ext) {
  // The filter pattern is lower case and its label upper case: "Png" gives the label "PNG" with
  // the pattern "png", and no extension gives "JSON" with "json".
  const std::string lower = text::to_lower(ext.value_or("json"));
  actionlog::note("app", "ui", "dialog.open", "kind=save");
  shell::FileDialog dialog;
  dialog.kind = shell::FileDialog::Kind::SaveFile;
  dialog.window = request.window;
  dialog.default_name = std::move(default_name);
  dialog.filters.push_back(shell::FileFilter{text::to_upper(lower), {lower}});
  show_dialog(app, std::move(dialog), [reply](std::optional<std::string> path) {
    actionlog::note("app", "ui", "dialog.result",
                    std::string("kind=save picked=") + (path ? "true" : "false"));
    // The chosen file may be written by the media jobs that take a destination.
    if (path) grants::note_save_choice(*path);
    answer(reply, path);
  });
}

}  // namespace storage
