/*
 * Carries out the plugin calls of the page on Linux. A call enters at handle_plugin_call, which
 * asks the permission authority for its grants, cuts the name into area and command, and passes a
 * Call to the body of that area. A body reads its arguments with TRY_ARG, where a bad one ends the
 * call with an error, and answers through the responder. Slow work goes to rt::spawn_blocking with
 * copies of what it needs, because the Call is gone by then. Image resources, listener numbers and
 * libnotify are shared between calls and guarded by mutexes or an atomic. The path functions at
 * the top work mostly on text, and path_area and autostart_area build on them.
 */
#include "src/app/plugins.h"

#include <dlfcn.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "src/core/runtime.h"
#include "src/shell/shell.h"
#include "src/app/permissions.h"
#include "src/core/app.h"
#include "src/core/args.h"
#include "src/core/fileio.h"
#include "src/core/grants.h"
#include "src/platform/gio.h"
#include "src/platform/paths.h"
#include "src/projects/project.h"
#include "src/store/storage.h"
#include "src/support/updater.h"

namespace shell::plugins {
namespace {

// Cuts at each slash and drops empty pieces, so "/a//b/" gives "a" and "b". The pieces are views
// into path, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound includes path.size() so that the last piece, which has no slash after it, is still
  // taken; i then becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// The path without trailing slashes, but "/" stays "/".
std::string_view strip_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string quoted(std::string_view path) {
  std::string out = "«";
  out.append(path).append("»");
  return out;
}

}  // namespace

// Works on the text alone and never looks at the disk, so a symbolic link before ".." is not
// followed. "/a/./b/../c" gives "/a/c", "/.." gives "/" and "../x" stays as it is.
std::string normalize(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view seg : segments(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      // Only a real name can be cancelled. A kept ".." must stay, or "../.." would shrink to
      // nothing instead of climbing twice.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(seg);  // above the root there is nothing to climb to
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  // A relative path that cancels out, such as "a/..", and the empty path both mean the current
  // folder.
  if (out.empty()) out = ".";
  return out;
}

// A later part with a leading slash does not start the path anew: "/a" and "/b" give "/a//b",
// which normalize turns into "/a/b". With no parts, or only empty ones, the result is ".". Compare
// resolve, where an absolute part wins.
std::string join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!all.empty()) all += '/';
    all += p;
  }
  return normalize(all);
}

// Walks the parts from the last to the first and stops at the first absolute one met, since
// anything before it has no effect. The parts "/a", "b", "/c", "d" give "/c/d".
std::string resolve(const std::vector<std::string>& parts) {
  std::vector<std::string> used;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    used.insert(used.begin(), *it);
    if (it->starts_with('/')) break;
  }
  // No absolute part was found, so the whole path counts from the current folder, which goes in
  // front.
  if (used.empty() || !used.front().starts_with('/')) {
    std::error_code ec;
    used.insert(used.begin(), std::filesystem::current_path(ec).string());
  }
  return join(used);
}

// Trailing slashes do not count: "/a/b/" gives "/a". A bare name gives ".", while the empty path
// and the root are errors because nothing lies above them.
std::expected<std::string, std::string> dirname(std::string_view path) {
  std::string_view p = strip_trailing(path);
  if (p.empty() || p == "/")
    return std::unexpected("у пути " + quoted(path) + " нет родительской папки");
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  std::string_view parent = strip_trailing(p.substr(0, slash));
  // For "/a" the text before the slash is empty, and that stands for the root.
  return std::string(parent.empty() ? "/" : parent);
}

// An ext may come with or without its dot: "a.txt" gives "a" for both "txt" and ".txt". An empty
// ext cuts nothing, and one that does not match leaves the name whole.
std::expected<std::string, std::string> basename(std::string_view path, std::string_view ext) {
  std::string_view p = strip_trailing(path);
  if (p.empty() || p == "/") return std::unexpected("у пути " + quoted(path) + " нет имени");
  std::size_t slash = p.rfind('/');
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  if (!ext.empty()) {
    std::string suffix(ext);
    // The dot is added only when the name really has it there. Otherwise the ending is cut as
    // plain text: "report-old" with "old" gives "report-".
    if (!suffix.starts_with('.') && name.ends_with("." + suffix)) suffix = "." + suffix;
    // The name must be longer than the suffix, so ".txt" with "txt" stays ".txt" and the result is
    // never empty.
    if (name.size() > suffix.size() && name.ends_with(suffix))
      name.resize(name.size() - suffix.size());
  }
  return name;
}

// Looks only at the last name of the path, so a dot in a folder name does not count. "a.tar.gz"
// gives "gz"; a name that ends in its dot is refused like one without any.
std::expected<std::string, std::string> extname(std::string_view path) {
  auto name = basename(path, {});
  if (!name) return std::unexpected(name.error());
  std::size_t dot = name->rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size())
    return std::unexpected("у пути " + quoted(path) + " нет расширения");
  return name->substr(dot + 1);
}

namespace {

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
  return platform::xdg_dir(name).value_or(fallback);
}

// A folder of user-dirs.dirs (XDG_DOCUMENTS_DIR="$HOME/Documents"), else its usual place.
std::filesystem::path user_dir(std::string_view key, std::string_view fallback) {
  const std::filesystem::path home = platform::home_dir();
  // Through the one reader: a pipe at the name must not hold the call.
  std::istringstream in(storage::read_if_readable(platform::config_home() / "user-dirs.dirs",
                                                  storage::Links::Follow, storage::SMALL_READ_CAP)
                            .value_or(""));
  // A file that is absent or cannot be read arrives here as empty text, so the loop finds nothing
  // and the fallback folder is used.
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
    // The "=" must follow the key at once. rfind with position 0 tests only the start of the rest,
    // so a longer key that begins with this one does not match.
    if (!l.starts_with(key) || l.substr(key.size()).rfind("=", 0) != 0) continue;
    std::string_view v = l.substr(key.size() + 1);
    // A value without both quotes is passed over and the search goes on with the next line, so the
    // first usable line wins.
    if (v.size() < 2 || v.front() != '"') continue;
    std::size_t close = v.find('"', 1);
    if (close == std::string_view::npos) continue;
    v = v.substr(1, close - 1);
    // Six characters cover "$HOME/", so "$HOME/Music" leaves the relative "Music". With its slash
    // left on, the operator / of std::filesystem would replace home instead of adding to it. The
    // min keeps substr in range for a bare "$HOME", which has only five.
    if (v.starts_with("$HOME"))
      return home / std::string(v.substr(std::min<std::size_t>(v.size(), 6)));
    // A value that is neither under $HOME nor absolute is not used, and the loop reads on.
    if (v.starts_with('/')) return std::string(v);
  }
  return home / std::string(fallback);
}

std::filesystem::path data_home() {
  return env_dir("XDG_DATA_HOME", platform::home_dir() / ".local" / "share");
}
std::filesystem::path cache_home() {
  return env_dir("XDG_CACHE_HOME", platform::home_dir() / ".cache");
}

}  // namespace

// Maps the folder number sent by the page to a path. The numbers are a contract with the page side
// and must not be renumbered; 4 and 5 share a folder, as do 14 and 15. A number not listed, such
// as 11 or 19, is an error. Apart from the temporary folder, the result is not checked to exist.
std::expected<std::filesystem::path, std::string> base_directory(long long number) {
  const std::string id = platform::BUNDLE_ID;
  switch (number) {
    case 1:
      return user_dir("XDG_MUSIC_DIR", "Music");
    case 2:
      return cache_home();
    case 3:
      return platform::config_home();
    case 4:
    case 5:
      return data_home();
    case 6:
      return user_dir("XDG_DOCUMENTS_DIR", "Documents");
    case 7:
      return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
    case 8:
      return user_dir("XDG_PICTURES_DIR", "Pictures");
    case 9:
      return user_dir("XDG_PUBLICSHARE_DIR", "Public");
    case 10:
      return user_dir("XDG_VIDEOS_DIR", "Videos");
    case 12: {
      // TMPDIR may name a folder that is gone.
      std::error_code ec;
      auto tmp = std::filesystem::temp_directory_path(ec);
      if (ec) return std::unexpected("временная папка недоступна: " + storage::os_error(ec.value()));
      return tmp;
    }
    case 13:
      return platform::config_home() / id;
    case 14:
    case 15:
      return platform::app_data_dir();
    case 16:
      return cache_home() / id;
    case 17:
      return platform::app_data_dir() / "logs";
    case 18:
      return user_dir("XDG_DESKTOP_DIR", "Desktop");
    case 20:
      return data_home() / "fonts";
    case 21:
      return platform::home_dir();
    case 22:
      // Unlike the data and cache folders this one has no fallback, so an unset variable becomes
      // an error for the page.
      if (auto r = platform::xdg_dir("XDG_RUNTIME_DIR")) return *r;
      return std::unexpected(std::string("папка XDG_RUNTIME_DIR не задана"));
    case 23:
      return user_dir("XDG_TEMPLATES_DIR", "Templates");
    default:
      return std::unexpected("неизвестная папка: " + std::to_string(number));
  }
}

// is_enabled, disable and enable all take the name from here, so they act on the same file. If the
// name changed, an entry written earlier would no longer be found or removed.
std::filesystem::path autostart_file() {
  return platform::config_home() / "autostart" / (std::string(platform::BUNDLE_ID) + ".desktop");
}

namespace {

// One argument of an Exec line: quoted, with the quoting escapes, then the string escapes of
// the file format, and "%" doubled so it is no field code.
std::string exec_argument(std::string_view arg) {
  // First pass: the characters that stay special inside double quotes get a backslash. The second
  // pass must run over this finished text, because the backslashes added here need doubling as
  // well.
  std::string quoted_arg = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted_arg += '\\';
    quoted_arg += c;
  }
  quoted_arg += '"';
  std::string out;
  for (char c : quoted_arg) {
    // Second pass: a dollar sign is now backslash-dollar and leaves with two backslashes before
    // it; one backslash in the path ends up as four. A raw newline would end the Exec line early,
    // so it is written as an escape.
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// Gives only the text of the entry and writes nothing; autostart_area stores it under
// autostart_file().
std::string autostart_entry(const std::filesystem::path& exe) {
  std::string out = "[Desktop Entry]\nType=Application\nName=Vorn Rozirari\n";
  out += "Comment=Запуск Vorn Rozirari при входе в систему\n";
  // The path is one quoted argument, so spaces in it do no harm. The flag stands outside the
  // quotes and reaches the program as an argument of its own.
  out += "Exec=" + exec_argument(exe.string()) + " --autostart\n";
  out += "Terminal=false\nStartupNotify=false\n";
  return out;
}

}  // namespace shell::plugins

namespace shell {
namespace {

using json = jsonx::json;
namespace perm = shell::permissions;

// ---- Texts the page receives ---------------------------------------------------------------

std::string unsupported_text(std::string_view name) {
  std::string out = "Команда ";
  out.append(name).append(" не поддерживается в этой программе под Linux");
  return out;
}
std::string url_refused_text(std::string_view url) {
  std::string out = "Not allowed to open url ";
  out.append(url);
  return out;
}
std::string path_refused_text(std::string_view path) {
  return "Открытие пути " + std::string("«").append(path).append("» запрещено");
}
std::string executable_refused_text(std::string_view path) {
  return "Файл «" + std::string(path) +
         "» не открыт: это программа, её запуск из приложения запрещён";
}
std::string launcher_refused_text(std::string_view path) {
  return "Файл «" + std::string(path) +
         "» не открыт: это ярлык запуска программы (.desktop), его запуск из приложения запрещён";
}
std::string not_found_path_text(std::string_view path) {
  return "Файл или папка «" + std::string(path) + "» не найдены";
}
std::string launch_failed_text(std::string_view what, std::string_view cause) {
  return "Не удалось открыть «" + std::string(what) + "»: " + std::string(cause);
}
std::string notify_failed_text(std::string_view cause) {
  return "Уведомление не показано: служба уведомлений не отвечает (" + std::string(cause) + ")";
}
std::string autostart_failed_text(std::string_view cause) {
  return "Не удалось изменить автозапуск: " + std::string(cause);
}
const char* const NO_CLIPBOARD_TEXT = "В буфере обмена нет текста";
const char* const NO_CLIPBOARD_IMAGE = "В буфере обмена нет изображения";

// ---- One call ------------------------------------------------------------------------------

struct Call {
  // A reference, not a copy: a Call must not outlive the App.
  lib::App& app;
  CallRequest request;
  // Only the opener looks at these after the call is let through, to check the URL or path against
  // their scopes.
  std::vector<const perm::Grant*> grants;
  // area and command are views into request.name, so they may be set only once request has its
  // final place in this Call. A task that runs later needs its own copy of the text.
  std::string_view area;
  std::string_view command;

  // For bodies that answer before they return. One that answers later copies request.responder
  // into its task or callback, because this Call lives on the stack of handle_plugin_call.
  void answer(Reply r) { request.responder.respond(std::move(r)); }
  void ok(json v) { answer(Reply::value_of(std::move(v))); }
  void fail(std::string text) { answer(Reply::error(std::move(text))); }
};

// The value under key, or the refusal text in the form the page knows from program commands.
template <class T>
std::expected<std::optional<T>, std::string> maybe_arg(const CallRequest& r, std::string_view key) {
  // Named arguments need a JSON payload, so raw bytes are refused even for an optional argument.
  // There are three outcomes: an error for a wrong type, an empty optional for an absent value,
  // and the value itself.
  if (r.payload.is_bytes())
    return std::unexpected(args::invalid_args(key, r.name, args::bytes_payload(r.name, key)));
  const json& p = r.payload.as_json();
  // A payload that is not an object has no keys, so the argument counts as absent.
  if (!p.is_object()) return std::optional<T>{};
  auto it = p.find(key);
  // An explicit null means the same as a missing key.
  if (it == p.end() || it->is_null()) return std::optional<T>{};
  std::string cause;
  auto v = args::read_value<T>(*it, cause);
  if (!v) return std::unexpected(args::invalid_args(key, r.name, cause));
  return std::optional<T>(std::move(*v));
}

// Same reading as maybe_arg, but absent or null becomes the missing-key refusal.
template <class T>
std::expected<T, std::string> need_arg(const CallRequest& r, std::string_view key) {
  auto v = maybe_arg<T>(r, key);
  // Two layers are tested in turn: the outer one says the value could not be read, the inner one
  // that there was none.
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(args::invalid_args(key, r.name, args::missing_key(r.name, key)));
  return std::move(**v);
}

// Keeps each body flat: the argument or an early answer with its refusal.
#define TRY_ARG(var, expr)                 \
  auto var##_read = (expr);                \
  if (!var##_read) {                       \
    c.fail(std::move(var##_read.error())); \
    return;                                \
  }                                        \
  auto& var = *var##_read

// A member of an object argument, for the nested options objects of the page's calls.
std::optional<std::string> text_member(const json& obj, const char* key) {
  // A member of the wrong type counts as absent here, whereas maybe_arg refuses the call for a
  // top-level argument of the wrong type.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Only a real JSON true counts; absent, null, 1 or "true" all give false.
bool bool_member(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// ---- Image resources -----------------------------------------------------------------------
// Images handed to the page stay here until it closes them; the page knows them by number.

std::mutex resources_mu;
// Guarded by resources_mu, like next_resource. An image leaves the map only through
// resources_area, so one the page never closes stays until the program ends.
std::map<std::uint64_t, Shell::RgbaImage> resources;
std::uint64_t next_resource = 1;

// Number and entry are made under one lock, so two calls cannot get the same number. Numbers are
// not used again after a close, so an old one cannot lead to a newer image.
std::uint64_t keep_image(Shell::RgbaImage image) {
  std::lock_guard lock(resources_mu);
  std::uint64_t rid = next_resource++;
  resources.emplace(rid, std::move(image));
  return rid;
}

// Gives a copy, so the caller can go on with the pixels after the lock is released, even if the
// page closes the image meanwhile.
std::optional<Shell::RgbaImage> image_of(std::uint64_t rid) {
  std::lock_guard lock(resources_mu);
  auto it = resources.find(rid);
  if (it == resources.end()) return std::nullopt;
  return it->second;
}

std::string no_resource_text(std::uint64_t rid) {
  return "Ресурс " + std::to_string(rid) + " не найден";
}

// ---- app -----------------------------------------------------------------------------------

void app_area(Call& c) {
  // Everything here comes from the program's configuration or the shell, so no argument is read.
  const auto& cfg = c.app.context().config;
  if (c.command == "name") return c.ok(cfg.product_name);
  if (c.command == "version") return c.ok(cfg.version);
  if (c.command == "identifier") return c.ok(cfg.identifier);
  if (c.command == "shell_version") {
    // The version, a plus sign and the face: version 1.2.0 with a face "x" gives "1.2.0+x".
    std::string v = cfg.version;
    v.append("+").append(c.app.shell().face());
    return c.ok(v);
  }
  // Not installed from a package this program can tell.
  if (c.command == "bundle_type") return c.ok(nullptr);
  if (c.command == "supports_multiple_windows") return c.ok(false);
  c.fail(unsupported_text(c.request.name));  // register_listener, remove_listener: mobile only
}

// ---- event ---------------------------------------------------------------------------------

std::atomic<std::uint64_t> next_listener{1};

// Letters, digits and - / : _ are accepted. The empty name is tested on its own because all_of is
// true for an empty range, and the cast is there because isalnum is undefined for negative char
// values.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '/' || ch == ':' ||
           ch == '_';
  });
}

// Each command here needs a valid event name, so that is checked first. emit and emit_to take the
// same way to the shell. For "window-close-requested", listen switches the close takeover of the
// calling window on and unlisten switches it off.
void event_area(Call& c) {
  // TRY_ARG makes event a reference to the value inside event_read. On a refusal it calls c.fail
  // and returns, so it works only in a function that returns void and has a Call named c.
  TRY_ARG(event, need_arg<std::string>(c.request, "event"));
  if (!valid_event_name(event)) return c.fail("Недопустимое имя события: «" + event + "»");
  if (c.command == "emit" || c.command == "emit_to") {
    TRY_ARG(payload, maybe_arg<json>(c.request, "payload"));
    // An event without a payload is sent with null.
    c.app.shell().emit(event, payload.value_or(json(nullptr)));
    return c.ok(nullptr);
  }
  // The page-side module keeps its listeners; the back end only hands out their numbers.
  // Listening to the close request is how the page takes the window's close over.
  if (event == "window-close-requested")
    c.app.shell().set_close_takeover(c.request.window, c.command == "listen");
  // fetch_add gives the value before the increase, so the first listener gets 1, and calls on
  // different threads cannot get the same number.
  if (c.command == "listen") return c.ok(next_listener.fetch_add(1));
  c.ok(nullptr);  // unlisten
}

// ---- path ----------------------------------------------------------------------------------

void path_area(Call& c) {
  // resolve_directory, join and resolve take other arguments and must be handled before the common
  // read of "path" below, which would refuse a join or resolve call that has no such key.
  const CallRequest& r = c.request;
  if (c.command == "resolve_directory") {
    TRY_ARG(directory, need_arg<long long>(r, "directory"));
    TRY_ARG(sub, maybe_arg<std::string>(r, "path"));
    auto base = plugins::base_directory(directory);
    if (!base) return c.fail(base.error());
    // join skips an empty part, so without a sub-path the page gets the base folder itself.
    return c.ok(plugins::join({base->string(), sub.value_or("")}));
  }
  if (c.command == "join" || c.command == "resolve") {
    TRY_ARG(paths, need_arg<std::vector<std::string>>(r, "paths"));
    return c.ok(c.command == "join" ? plugins::join(paths) : plugins::resolve(paths));
  }
  TRY_ARG(path, need_arg<std::string>(r, "path"));
  if (c.command == "normalize") return c.ok(plugins::normalize(path));
  if (c.command == "is_absolute") return c.ok(path.starts_with('/'));
  // Starts as an empty success and is replaced in whichever branch runs. What is neither dirname
  // nor extname ends up as basename, the only one with an optional ext.
  std::expected<std::string, std::string> out;
  if (c.command == "dirname")
    out = plugins::dirname(path);
  else if (c.command == "extname")
    out = plugins::extname(path);
  else {
    TRY_ARG(ext, maybe_arg<std::string>(r, "ext"));
    out = plugins::basename(path, ext.value_or(""));
  }
  if (!out) return c.fail(out.error());
  c.ok(*out);
}

// ---- dialog --------------------------------------------------------------------------------

std::vector<FileFilter> filters_of(const json& options) {
  // Lenient: a filter without a name or extensions stays in the list with those fields empty, and
  // extensions that are not strings are dropped. Nothing here refuses the call.
  std::vector<FileFilter> out;
  // The contains test must come before the index, since operator[] on a const json object with a
  // missing key is undefined.
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array())
    return out;
  for (const json& f : options["filters"]) {
    FileFilter filter;
    filter.name = text_member(f, "name").value_or("");
    if (f.is_object() && f.contains("extensions") && f["extensions"].is_array())
      for (const json& e : f["extensions"])
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

// A button of a message box: the answer the page gets and the label the user sees.
struct Button {
  // The two differ for the standard sets: the user may see "Да" while the page gets "Yes". For
  // custom sets both are the text the page gave.
  std::string answer;
  std::string label;
};

// Turns "buttons" and the two label arguments into a list in display order. The list is never
// empty, and its last entry is what closing the box counts as, so the order carries meaning.
std::expected<std::vector<Button>, std::string> buttons_of(const CallRequest& r) {
  auto ok_label = maybe_arg<std::string>(r, "okButtonLabel");
  auto cancel_label = maybe_arg<std::string>(r, "cancelButtonLabel");
  if (!ok_label) return std::unexpected(ok_label.error());
  if (!cancel_label) return std::unexpected(cancel_label.error());
  const Button ok{"Ok", ok_label->value_or("ОК")};
  const Button cancel{"Cancel", cancel_label->value_or("Отмена")};
  // okButtonLabel renames Yes as well as Ok; the label of No is fixed.
  const Button yes{"Yes", ok_label->value_or("Да")};
  const Button no{"No", "Нет"};
  auto spec = maybe_arg<json>(r, "buttons");
  if (!spec) return std::unexpected(spec.error());
  // Without a button set, the presence of a cancel label decides: with one there are two buttons,
  // otherwise a single Ok.
  if (!*spec) return *cancel_label ? std::vector<Button>{ok, cancel} : std::vector<Button>{ok};
  const json& b = **spec;
  if (b == "Ok") return std::vector<Button>{ok};
  if (b == "OkCancel") return std::vector<Button>{ok, cancel};
  if (b == "YesNo") return std::vector<Button>{yes, no};
  if (b == "YesNoCancel") return std::vector<Button>{yes, no, cancel};
  // Reads the object forms, such as {"OkCancelCustom": ["Save", "Back"]}, which gives two buttons
  // that answer "Save" and "Back". A key that is absent or does not fit gives nullopt, so the next
  // key is tried.
  auto custom = [&](const char* key, std::size_t count) -> std::optional<std::vector<Button>> {
    if (!b.is_object() || !b.contains(key)) return std::nullopt;
    const json& v = b[key];
    std::vector<Button> out;
    if (count == 1 && v.is_string()) out.push_back({v.get<std::string>(), v.get<std::string>()});
    if (count > 1 && v.is_array() && v.size() == count)
      for (const json& l : v)
        if (l.is_string()) out.push_back({l.get<std::string>(), l.get<std::string>()});
    // An entry that is not a string was skipped above, so the count falls short and the whole set
    // is turned down rather than shown with a button missing.
    if (out.size() != count) return std::nullopt;
    return out;
  };
  for (auto [key, count] :
       {std::pair{"OkCustom", 1}, {"OkCancelCustom", 2}, {"YesNoCancelCustom", 3}})
    if (auto out = custom(key, count)) return *out;
  return std::unexpected(
      args::invalid_args("buttons", r.name, args::invalid_value(b, "a button set of the dialog")));
}

void dialog_area(Call& c) {
  const CallRequest& r = c.request;
  // The shell reports the user's choice through a callback that gets its own copy of the
  // responder, so it does not depend on this Call.
  Responder responder = r.responder;
  if (c.command == "message") {
    TRY_ARG(message, need_arg<std::string>(r, "message"));
    TRY_ARG(title, maybe_arg<std::string>(r, "title"));
    TRY_ARG(kind, maybe_arg<std::string>(r, "kind"));
    TRY_ARG(buttons, buttons_of(r));
    Shell::MessageBox box;
    box.window = r.window;
    box.title = title;
    box.message = message;
    // Any other kind, and a missing one, becomes "info". *kind is read only after a comparison
    // matched, so it is never taken from an empty optional.
    box.kind = kind == "warning" || kind == "error" ? *kind : "info";
    for (const auto& b : buttons) box.buttons.push_back(b.label);
    // The capture copies the whole button list although buttons is a reference here. As buttons_of
    // never gives an empty list, size() - 1 below cannot wrap. With Ok and Cancel, a result of -1
    // answers "Cancel".
    c.app.shell().show_message_box(std::move(box), [responder, buttons](int pressed) {
      // Closing the box without a choice counts as its last button (Cancel or No).
      std::size_t i = pressed >= 0 && static_cast<std::size_t>(pressed) < buttons.size()
                          ? static_cast<std::size_t>(pressed)
                          : buttons.size() - 1;
      responder.respond(Reply::value_of(buttons[i].answer));
    });
    return;
  }
  TRY_ARG(options, maybe_arg<json>(r, "options"));
  // Missing options become an empty object, so each lookup below simply finds nothing.
  const json opts = options.value_or(json::object());
  FileDialog dialog;
  dialog.window = r.window;
  dialog.title = text_member(opts, "title");
  dialog.filters = filters_of(opts);
  // Also decides the form of the answer later, so it is kept apart from the dialog. A save never
  // gives a list.
  const bool multiple = c.command == "open" && bool_member(opts, "multiple");
  if (c.command == "save") {
    dialog.kind = FileDialog::Kind::SaveFile;
    // FIXME: the dialog takes only a file name, so the folder of defaultPath is not offered.
    if (auto def = text_member(opts, "defaultPath"))
      dialog.default_name = std::filesystem::path(*def).filename().string();
  } else {
    // The directory option picks a folder instead of a file; multiple applies to both.
    dialog.kind =
        bool_member(opts, "directory") ? FileDialog::Kind::PickFolder : FileDialog::Kind::OpenFile;
    dialog.multiple = multiple;
  }
  // Read before the dialog is moved into the call below.
  const bool saving = dialog.kind == FileDialog::Kind::SaveFile;
  // The choices are noted before the page gets its answer, so a call that the page makes on
  // receiving the path already finds them recorded.
  c.app.shell().show_file_dialog(std::move(dialog),
                                 [responder, multiple, saving](std::vector<std::string> paths) {
                                   // A file the user named here may be written by the media
                                   // jobs that take a destination.
                                   if (saving && !paths.empty())
                                     grants::note_save_choice(paths.front());
                                   // What the user opened here may be sent for review; a
                                   // project file brings its project's folder along.
                                   if (!saving)
                                     for (const std::string& p : paths) {
                                       // A picked folder is noted in the same way as a picked
                                       // file, since only saving is told apart here.
                                       grants::note_open_choice(p);
                                       if (project::is_project_file(p))
                                         grants::note_open_choice(
                                             std::filesystem::path(p).parent_path().string());
                                     }
                                   // An empty list means nothing was chosen, and the page gets
                                   // null.
                                   if (paths.empty())
                                     return void(responder.respond(Reply::value_of(nullptr)));
                                   // With multiple the answer is an array even for a single path;
                                   // otherwise it is the plain string.
                                   if (multiple)
                                     return void(responder.respond(Reply::value_of(json(paths))));
                                   responder.respond(Reply::value_of(paths.front()));
                                 });
}

// ---- clipboard-manager, image, resources ---------------------------------------------------

std::expected<Shell::RgbaImage, std::string> image_arg(const CallRequest& r) {
  // An image comes either as a number that keep_image gave out or as the pixels themselves with
  // their size.
  auto v = need_arg<json>(r, "image");
  if (!v) return std::unexpected(v.error());
  // A negative or fractional number is not unsigned and falls through to the refusal at the end.
  if (v->is_number_unsigned()) {
    auto image = image_of(v->get<std::uint64_t>());
    if (!image) return std::unexpected(no_resource_text(v->get<std::uint64_t>()));
    return *image;
  }
  std::string cause;
  if (v->is_object()) {
    // The cause of a failed read is not passed on; whichever of the three is missing or wrong, the
    // page gets the one refusal below.
    auto w =
        v->contains("width") ? args::read_value<std::uint32_t>((*v)["width"], cause) : std::nullopt;
    auto h = v->contains("height") ? args::read_value<std::uint32_t>((*v)["height"], cause)
                                   : std::nullopt;
    auto px = v->contains("rgba") ? args::read_value<std::vector<std::uint8_t>>((*v)["rgba"], cause)
                                  : std::nullopt;
    // The count of pixels fits in 64 bits; times four it may not, so it is held to the bytes'.
    const auto fits = [](std::uint32_t side) { return side >= 1 && side <= INT_MAX; };
    // The bytes must match the size exactly, four for each pixel: 2 by 3 needs 24, as 24 / 4 = 6 =
    // 2 * 3. Dividing the byte count avoids the overflow of multiplying the pixels, and the limit
    // on each side makes the casts to int exact.
    if (w && h && px && fits(*w) && fits(*h) && px->size() % 4 == 0 &&
        std::uint64_t{*w} * *h == px->size() / 4)
      return Shell::RgbaImage{static_cast<int>(*w), static_cast<int>(*h), std::move(*px)};
  }
  return std::unexpected(args::invalid_args(
      "image", r.name, args::invalid_value(*v, "an image number or {rgba, width, height}")));
}

// Whatever is not read_text, write_text or read_image is taken as write_image.
void clipboard_area(Call& c) {
  Shell& sh = c.app.shell();
  if (c.command == "read_text") {
    auto text = sh.read_clipboard_text();
    return text ? c.ok(*text) : c.fail(NO_CLIPBOARD_TEXT);
  }
  if (c.command == "write_text") {
    TRY_ARG(text, need_arg<std::string>(c.request, "text"));
    sh.write_clipboard_text(text);
    return c.ok(nullptr);
  }
  if (c.command == "read_image") {
    auto image = sh.read_clipboard_image();
    // The pixels stay on this side and the page gets only a number, to use with the image commands
    // and to close through the resources area.
    return image ? c.ok(keep_image(std::move(*image))) : c.fail(NO_CLIPBOARD_IMAGE);
  }
  TRY_ARG(image, image_arg(c.request));  // write_image
  sh.write_clipboard_image(std::move(image));
  c.ok(nullptr);
}

void image_area(Call& c) {
  // The command is checked before the argument, so an unknown one is reported as unsupported and
  // not as a missing rid.
  if (c.command != "rgba" && c.command != "size") return c.fail(unsupported_text(c.request.name));
  TRY_ARG(rid, need_arg<std::uint64_t>(c.request, "rid"));
  auto image = image_of(rid);
  if (!image) return c.fail(no_resource_text(rid));
  if (c.command == "size") return c.ok(json{{"width", image->width}, {"height", image->height}});
  // The pixels travel as a JSON array of numbers, one for each byte, in the order they are stored.
  c.ok(json(image->rgba));
}

// Frees the numbered image whatever the command is called. Closing the same number twice gives the
// not-found error the second time.
void resources_area(Call& c) {
  TRY_ARG(rid, need_arg<std::uint64_t>(c.request, "rid"));
  std::lock_guard lock(resources_mu);
  if (!resources.erase(rid)) return c.fail(no_resource_text(rid));
  c.ok(nullptr);
}

// ---- notification --------------------------------------------------------------------------

std::mutex notify_mu;  // libnotify is not thread-safe

// libnotify and the image libraries it brings are opened on the first notification, not at start.
struct NotifyLib {
  // The types come from the libnotify and GLib headers, so the pointers keep the right signatures
  // although the functions are looked up by name at run time.
  decltype(&notify_is_initted) is_initted = nullptr;
  decltype(&notify_init) init = nullptr;
  decltype(&notify_notification_new) make = nullptr;
  decltype(&notify_notification_show) show = nullptr;
  // GLib's, reached through libnotify: the program itself links no GLib.
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_error_free) free_error = nullptr;
  std::string error;  // why it could not be opened
};

const NotifyLib& notify_lib() {
  // Runs once. A failure is kept as well, so a library that could not be opened is not tried again
  // until the program restarts.
  static const NotifyLib lib = [] {
    NotifyLib l;
    // The handle is not closed, because the function pointers must stay valid for as long as the
    // program runs. RTLD_NOW makes unresolved symbols show up here and not in the middle of a
    // notification.
    void* handle = ::dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      l.error = ::dlerror();
      return l;
    }
    auto sym = [handle](auto& slot, const char* name) {
      // dlsym on a handle also searches the libraries it depends on, which is how the two GLib
      // functions are found through libnotify.
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
      return slot != nullptr;
    };
    // Stops at the first missing function and leaves the later pointers null. Callers must
    // therefore look at error before they use any pointer.
    if (!sym(l.is_initted, "notify_is_initted") || !sym(l.init, "notify_init") ||
        !sym(l.make, "notify_notification_new") || !sym(l.show, "notify_notification_show") ||
        !sym(l.unref, "g_object_unref") || !sym(l.free_error, "g_error_free"))
      l.error = "libnotify.so.4: a function is missing";
    return l;
  }();
  return lib;
}

void notification_area(Call& c) {
  // The desktop asks no permission for notifications.
  if (c.command == "is_permission_granted") return c.ok(true);
  if (c.command == "request_permission") return c.ok("granted");
  if (c.command != "notify" && c.command != "show") return c.fail(unsupported_text(c.request.name));
  TRY_ARG(options, maybe_arg<json>(c.request, "options"));
  // The fields may sit in an options object or directly in the payload. as_json can be used here
  // because maybe_arg has already refused a payload of bytes.
  const json& src = options ? *options : c.request.payload.as_json();
  std::string title = text_member(src, "title").value_or("");
  // The heading is never left empty; the product name stands in for a missing or empty title.
  if (title.empty()) title = c.app.context().config.product_name;
  std::string body = text_member(src, "body").value_or("");
  std::string icon = text_member(src, "icon").value_or("");
  std::string app_name = c.app.context().config.product_name;
  Responder responder = c.request.responder;
  // The notification service is asked over D-Bus and may take its time to answer.
  rt::spawn_blocking([responder, title, body, icon, app_name] {
    // Held until the answer is out, so notifications are shown one after another and the init
    // check below cannot run twice at once.
    std::lock_guard lock(notify_mu);
    const NotifyLib& lib = notify_lib();
    if (!lib.error.empty())
      return void(responder.respond(Reply::error(notify_failed_text(lib.error))));
    // Only the first notification starts libnotify; later ones find it ready.
    if (!lib.is_initted() && !lib.init(app_name.c_str()))
      return void(responder.respond(Reply::error(notify_failed_text("notify_init"))));
    // A null body or icon means there is none, so empty strings are not passed on.
    NotifyNotification* n = lib.make(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                     icon.empty() ? nullptr : icon.c_str());
    GError* error = nullptr;
    bool shown = lib.show(n, &error);
    // The reference from make belongs to this code and is given back on success and failure alike.
    // error is a separate object and stays readable.
    lib.unref(n);
    if (!shown) {
      // show may report failure without filling error, hence the fallback text. The message is
      // copied into a string before the error that owns it is freed.
      std::string why = error && error->message ? error->message : "неизвестная ошибка";
      if (error) lib.free_error(error);
      return void(responder.respond(Reply::error(notify_failed_text(why))));
    }
    responder.respond(Reply::value_of(nullptr));
  });
}

// ---- opener --------------------------------------------------------------------------------

bool launch_uri(const std::string& uri, std::string& error_text) {
  // Error text is filled in both cases: by the loader if GIO cannot be used, otherwise by the
  // launch itself.
  auto api = platform::gio::api();
  if (!api) {
    error_text = api.error();
    return false;
  }
  return (*api)->launch_uri(uri, &error_text);
}

// Gives an empty string when GIO cannot be used. launch_uri asks for the same API first and
// reports the reason.
std::string file_uri(const std::filesystem::path& path) {
  auto api = platform::gio::api();
  return api ? (*api)->file_uri(path.string()) : std::string();
}

// Compares in lower case, so "App.DESKTOP" is caught too.
bool ends_with_desktop(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return ext == ".desktop";
}

// Programs and desktop launchers are refused: opening one from the page would run it. Answers
// the file the path leads to, which is then opened, so the check and the opening see one file.
std::expected<std::filesystem::path, std::string> openable(const std::string& given,
                                                           const std::filesystem::path& path) {
  // given is the page's own text and serves only the messages; the checks use path. canonical
  // follows every symbolic link and fails if the file does not exist.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  struct stat st {};
  if (ec || ::stat(target.c_str(), &st) != 0) return std::unexpected(not_found_path_text(given));
  // Both names count: a link "a.txt" that leads to "b.desktop" is refused, and so is a link
  // "a.desktop" that leads to a plain file.
  if (ends_with_desktop(path) || ends_with_desktop(target))
    return std::unexpected(launcher_refused_text(given));
  // Limited to regular files because folders carry the execute bits as their right of entry and
  // would otherwise all be refused. One of the three bits is enough.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
    return std::unexpected(executable_refused_text(given));
  return target;
}

// Asks the file manager to show the items; false when no file manager answers on the bus.
bool show_items(const std::vector<std::string>& uris) {
  auto api = platform::gio::api();
  return api && (*api)->show_items(uris);
}

void opener_area(Call& c) {
  const CallRequest& r = c.request;
  Responder responder = r.responder;
  if (c.command == "open_url") {
    TRY_ARG(url, need_arg<std::string>(r, "url"));
    // The scope check comes before the task is started, so a refused URL never reaches the
    // launcher.
    if (!perm::url_allowed(url, c.grants)) return c.fail(url_refused_text(url));
    rt::spawn_blocking([responder, url] {
      std::string err;
      if (!launch_uri(url, err))
        return void(responder.respond(Reply::error(launch_failed_text(url, err))));
      responder.respond(Reply::value_of(nullptr));
    });
    return;
  }
  if (c.command == "open_path") {
    TRY_ARG(path, need_arg<std::string>(r, "path"));
    std::error_code ec;
    // The path globs are matched against a full path, so a relative one is first completed from
    // the current folder. The refusal still quotes the path as the page sent it.
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec || !perm::path_allowed(absolute.string(), c.grants))
      return c.fail(path_refused_text(path));
    // openable reads the disk, so it runs in the task together with the launch.
    rt::spawn_blocking([responder, path, absolute] {
      auto target = openable(path, absolute);
      if (!target) return void(responder.respond(Reply::error(target.error())));
      std::string err;
      if (!launch_uri(file_uri(*target), err))
        return void(responder.respond(Reply::error(launch_failed_text(path, err))));
      responder.respond(Reply::value_of(nullptr));
    });
    return;
  }
  // reveal_item_in_dir: one path, or several of one folder.
  TRY_ARG(one, maybe_arg<std::string>(r, "path"));
  TRY_ARG(many, maybe_arg<std::vector<std::string>>(r, "paths"));
  std::vector<std::string> paths = many.value_or(std::vector<std::string>{});
  // Both arguments may be given; the single path then goes first and also decides which folder
  // opens as the fallback.
  if (one) paths.insert(paths.begin(), *one);
  if (paths.empty())
    return c.fail(args::invalid_args("path", r.name, args::missing_key(r.name, "path")));
  rt::spawn_blocking([responder, paths] {
    std::vector<std::string> uris;
    std::filesystem::path first;
    for (const auto& p : paths) {
      std::error_code ec;
      std::filesystem::path abs = std::filesystem::absolute(p, ec);
      // One missing path ends the whole call before anything is shown.
      if (ec || !std::filesystem::exists(abs, ec))
        return void(responder.respond(Reply::error(not_found_path_text(p))));
      if (first.empty()) first = abs;
      uris.push_back(file_uri(abs));
    }
    if (show_items(uris)) return void(responder.respond(Reply::value_of(nullptr)));
    // Without a file manager on the bus, at least its folder opens.
    std::filesystem::path folder = first.parent_path().empty() ? first : first.parent_path();
    std::string err;
    if (!launch_uri(file_uri(folder), err))
      return void(responder.respond(Reply::error(launch_failed_text(folder.string(), err))));
    responder.respond(Reply::value_of(nullptr));
  });
}

// ---- updater -------------------------------------------------------------------------------

void updater_call(Call& c) {
  // rid is optional for every command here and goes on as it is; only check does not use it.
  auto rid = maybe_arg<std::int64_t>(c.request, "rid");
  if (!rid) return c.fail(rid.error());
  Responder responder = c.request.responder;
  // c.command is a view into the request, so the task needs a string of its own. app is captured
  // as a bare pointer, and the App must outlive the task.
  std::string command(c.command);
  lib::App* app = &c.app;
  rt::spawn_blocking([responder, command, app, id = *rid] {
    // Anything other than check, download or install runs both steps together.
    std::expected<json, std::string> r =
        command == "check"      ? updater::check(*app)
        : command == "download" ? updater::download(*app, id)
        : command == "install"  ? updater::install(*app, id)
                                : updater::download_and_install(*app, id);
    responder.respond(r ? Reply::value_of(std::move(*r)) : Reply::error(std::move(r.error())));
  });
}

// ---- autostart -----------------------------------------------------------------------------

void autostart_area(Call& c) {
  Responder responder = c.request.responder;
  std::string command(c.command);
  rt::spawn_blocking([responder, command] {
    const std::filesystem::path file = plugins::autostart_file();
    std::error_code ec;
    // The presence of the file is the whole state; its content is not read.
    if (command == "is_enabled")
      return void(responder.respond(Reply::value_of(std::filesystem::exists(file, ec))));
    if (command == "disable") {
      // remove gives false both when there was no file and when it failed, and only a failure sets
      // ec. Disabling twice therefore succeeds.
      if (!std::filesystem::remove(file, ec) && ec)
        return void(responder.respond(Reply::error(autostart_failed_text(ec.message()))));
      return void(responder.respond(Reply::value_of(nullptr)));
    }
    // What remains is enable. The entry gets the path of the program running now, so enabling
    // again after it has moved writes the new place.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return void(responder.respond(Reply::error(autostart_failed_text(ec.message()))));
    // A folder that already exists is no error here; it may be missing for a user who has no
    // autostart entries yet.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return void(responder.respond(Reply::error(autostart_failed_text(ec.message()))));
    auto written = storage::atomic_write(file, plugins::autostart_entry(exe));
    if (!written)
      return void(responder.respond(Reply::error(autostart_failed_text(written.error()))));
    responder.respond(Reply::value_of(nullptr));
  });
}

// ---- window, webview -----------------------------------------------------------------------

// {"Logical": {a, b}}, {"Physical": {a, b}} or {a, b} -> {a, b, "unit"}.
std::optional<json> pair_value(const json& v, const char* a, const char* b) {
  // {"Logical": {"width": 800, "height": 600}} becomes {"width": 800, "height": 600, "unit":
  // "logical"}. The flat form may name its unit in "type"; without one, or with any other text, it
  // is physical.
  const json* inner = &v;
  std::string unit = "physical";
  if (v.is_object() && v.size() == 1 && (v.contains("Logical") || v.contains("Physical"))) {
    unit = v.contains("Logical") ? "logical" : "physical";
    inner = &v.begin().value();
  } else if (auto type = text_member(v, "type")) {
    unit = *type == "Logical" ? "logical" : "physical";
  }
  // Both members must be numbers, or the caller refuses the whole value.
  if (!inner->is_object() || !inner->contains(a) || !inner->contains(b) ||
      !(*inner)[a].is_number() || !(*inner)[b].is_number())
    return std::nullopt;
  return json{{a, (*inner)[a]}, {b, (*inner)[b]}, {"unit", unit}};
}

// Brings the arguments of a window command into one plain shape for the shell, or gives the
// refusal. A command not named here takes no arguments and gets an empty object.
std::expected<json, std::string> window_args(const CallRequest& r, std::string_view command) {
  auto value = maybe_arg<json>(r, "value");
  if (!value) return std::unexpected(value.error());
  // The refusal describes the value that came, or null if there was none, beside the expected
  // type.
  auto bad = [&](std::string_view expected) {
    return std::unexpected(args::invalid_args(
        "value", r.name, args::invalid_type(value->value_or(json(nullptr)), expected)));
  };
  if (command == "set_size" || command == "set_min_size" || command == "set_position") {
    // Only the minimum size may be left out: a missing or null value goes on to the shell as null
    // instead of being refused.
    if (command == "set_min_size" && !*value) return json(nullptr);
    bool position = command == "set_position";
    auto v = *value ? pair_value(**value, position ? "x" : "width", position ? "y" : "height")
                    : std::nullopt;
    if (!v) return bad(position ? "a position" : "a size");
    return *v;
  }
  if (command == "set_always_on_top" || command == "set_fullscreen") {
    if (!*value || !(*value)->is_boolean()) return bad("a boolean");
    return json{{"value", **value}};
  }
  if (command == "set_webview_zoom") {
    if (!*value || !(*value)->is_number()) return bad("f64");
    return json{{"value", **value}};
  }
  if (command == "set_progress_bar") {
    // Never refused: a status or progress that is absent or of the wrong type stays null in the
    // result.
    const json state = value->value_or(json::object());
    json out = {{"status", nullptr}, {"progress", nullptr}};
    if (state.is_object() && state.contains("status") && state["status"].is_string())
      out["status"] = state["status"];
    if (state.is_object() && state.contains("progress") && state["progress"].is_number())
      out["progress"] = state["progress"];
    return out;
  }
  if (command == "start_resize_dragging") {
    if (!*value || !(*value)->is_string()) return bad("a string");
    return json{{"direction", **value}};
  }
  if (command == "monitor_from_point") {
    // This command has its numbers at the top level as x and y, not inside "value".
    auto x = need_arg<double>(r, "x");
    if (!x) return std::unexpected(x.error());
    auto y = need_arg<double>(r, "y");
    if (!y) return std::unexpected(y.error());
    return json{{"x", *x}, {"y", *y}};
  }
  return json::object();
}

void window_area(Call& c) {
  // Mobile-only names.
  if (c.command == "activity_name" || c.command == "scene_identifier")
    return c.fail(unsupported_text(c.request.name));
  TRY_ARG(label, maybe_arg<std::string>(c.request, "label"));
  // Arguments are checked before the shell is called, so a refused value changes nothing in the
  // window.
  TRY_ARG(normal, window_args(c.request, c.command));
  // Without a label the command goes to the window that made the call. The shell's reply is passed
  // on unchanged, errors included.
  c.answer(c.app.shell().window_command(label.value_or(c.request.window), c.command, normal));
}

// ---- routing -------------------------------------------------------------------------------

using Body = void (*)(Call&);

// Gives nullptr for an area without a body, which the caller turns into the unsupported text. A
// new area needs a line in this table as well as its grants.
Body body_of(std::string_view area) {
  static const std::map<std::string_view, Body> bodies = {
      {"app", app_area},
      {"event", event_area},
      {"path", path_area},
      {"dialog", dialog_area},
      {"clipboard-manager", clipboard_area},
      {"image", image_area},
      {"resources", resources_area},
      {"notification", notification_area},
      {"opener", opener_area},
      {"autostart", autostart_area},
      {"window", window_area},
      {"webview", window_area},
  };
  auto it = bodies.find(area);
  return it == bodies.end() ? nullptr : it->second;
}

}  // namespace

void handle_plugin_call(lib::App& app, CallRequest&& request) {
  // One web view per window, labelled like its window.
  auto grants = perm::grants_for(request.name, request.window, request.window,
                                 app.is_local_origin(request.origin));
  // No grant means refusal, and this comes before the name is even split, so no body runs for a
  // call that was not let through.
  if (grants.empty()) {
    std::string text = "Command ";
    text.append(request.name).append(" not allowed by ACL");
    request.responder.respond(Reply::error(std::move(text)));
    return;
  }
  // area and command start empty and are set only after the move, because they must point into the
  // name held by c and not into the moved-from request.
  Call c{app, std::move(request), std::move(grants), {}, {}};
  // "plugin:window|set_size" loses its prefix here and is then cut at the bar into "window" and
  // "set_size".
  std::string_view rest =
      std::string_view(c.request.name).substr(std::string_view("plugin:").size());
  std::size_t bar = rest.find('|');  // every granted name has one
  c.area = rest.substr(0, bar);
  c.command = rest.substr(bar + 1);
  if (c.area == "updater") return updater_call(c);
  if (Body body = body_of(c.area)) return body(c);
  c.fail(unsupported_text(c.request.name));  // menu, tray
}

}  // namespace shell
