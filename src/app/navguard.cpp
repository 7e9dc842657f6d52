/*
 * Judges where the main window may navigate, and passes files and URLs opened from outside on to
 * the project code. Both kinds of URL go through one small parser that splits them into scheme,
 * host and path. Opening keeps a fixed order: project::remember_opened gets the list first, then
 * the page is told by an event and the window is shown.
 */
#include "src/app/navguard.h"

#include <algorithm>

#include "src/core/context.h"
#include "src/core/text.h"
#include "src/net/netlog.h"
#include "src/projects/project.h"

namespace lib {
namespace {

struct Url {
  std::string scheme;
  std::string host;
  bool has_authority = false;
  std::string path;
};

Url parse(const std::string& url) {
  Url u;
  std::size_t colon = url.find(':');
  if (colon == std::string::npos) return u;
  u.scheme = url.substr(0, colon);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) {
    u.has_authority = true;
    std::size_t end = rest.find_first_of("/?#", 2);
    std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
      // Brackets keep an IPv6 host's own colons: "[::1]:80" gives "[::1]". Without a ']' npos + 1
      // wraps to 0 and the host is empty.
      u.host = authority.substr(0, authority.find(']') + 1);
    } else {
      u.host = authority.substr(0, authority.find(':'));
    }
    std::transform(u.host.begin(), u.host.end(), u.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    u.path = end == std::string::npos ? "" : rest.substr(end);
  } else {
    u.path = rest;
  }
  return u;
}

void bring_forward(App& app, bool unminimize) {
  app.shell().emit("vornproject-open", nullptr);
  app.shell().show_window("main", unminimize);
}

}  // namespace

bool main_navigation_allowed(const std::string& label, const std::string& url) {
  if (label != "main") return true;
  Url u = parse(url);
  if ((u.scheme == "http" || u.scheme == "https") && u.has_authority && u.host == APP_HTTP_HOST)
    return true;
  if (u.scheme == APP_SCHEME && u.has_authority && u.host == "localhost") return true;
  if (u.scheme == "about" && url == "about:blank") return true;
  // Only the scheme is logged, not the address.
  net::log_line("окно: переход главного окна отклонён (схема " + u.scheme + ")");
  return false;
}

void open_project_files(App& app, std::vector<std::string> args, const std::filesystem::path& cwd) {
  // A relative path names a file in the folder the second launch was started from.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string& a = args[i];
    // Options and absolute paths stay as given; with cwd /work, "a/b" becomes /work/a/b.
    if (!a.empty() && a[0] != '-' && a[0] != '/' && !cwd.empty()) a = (cwd / a).string();
  }
  project::remember_opened(args);
  bring_forward(app, true);
}

void open_urls(App& app, const std::vector<std::string>& urls) {
  // Fills the slot where open_project_files has the program path, so both hand over the same
  // layout.
  std::vector<std::string> list{""};
  for (const auto& url : urls) {
    Url u = parse(url);
    if (!u.path.empty() && u.path[0] == '/' && (u.host.empty() || u.host == "localhost")) {
      // Query and fragment are cut before decoding, so an encoded %3F stays part of the file name:
      // /a%3Fb?c gives /a?b.
      std::string path = u.path.substr(0, u.path.find_first_of("?#"));
      list.push_back(text::percent_decode(path));
    }
  }
  project::remember_opened(list);
  app.shell().emit("vornproject-open", nullptr);
  app.shell().show_window("main", false);
}

}  // namespace lib
