#pragma once
// The permission authority: which shell and plugin commands ("plugin:AREA|CMD") the page may
// call. Built once from fixed data, never changed while the program runs.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace shell::permissions {

using json = jsonx::json;

struct Grant {
  bool local = true;                   // the page must be the program's own front end
  std::vector<std::string> windows;    // glob patterns over the window label
  std::vector<std::string> webviews;   // glob patterns over the web-view label
  std::optional<std::uint64_t> scope;  // a key of command_scopes
};

// Each value is an object with one key: "path" (a path glob) or "url" (a URL pattern).
struct Scope {
  std::vector<json> allow;
  std::vector<json> deny;
};

struct Authority {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;  // numbered from 1 in the order they were made
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plugin name
  bool own_commands_declared = false;
};

// The authority of this program, built on first use.
const Authority& authority();

// The grants that let the call through; empty when it is refused. Only "plugin:" names are
// judged here: the program's own commands pass from a local origin without a grant.
std::vector<const Grant*> grants_for(std::string_view name, std::string_view window_label,
                                     std::string_view webview_label, bool origin_is_local);

// The opener's checks against the scopes of the applying grants and its global scope. A deny
// entry wins over any allow entry.
bool url_allowed(std::string_view url, const std::vector<const Grant*>& grants);
bool path_allowed(std::string_view path, const std::vector<const Grant*>& grants);

// "*" is any run of characters, "?" one character (window and web-view labels, URL entries).
bool glob_match(std::string_view pattern, std::string_view text);
// Path globs: "**" crosses "/", "*" and "?" stay within one path segment.
bool path_glob_match(std::string_view pattern, std::string_view path);

// The composition the grants are built from: for each area, the commands its default set names
// (a command named twice gives two grants) and the single permissions added to it.
struct AreaSource {
  std::string_view area;
  std::vector<std::string_view> default_set;
  std::vector<std::string_view> extra_permissions;  // "allow-set-size" etc.
};
const std::vector<AreaSource>& area_sources();

}  // namespace shell::permissions
