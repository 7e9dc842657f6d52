#pragma once
// The application context: the configuration compiled into the program, built once at start.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/shell/json.h"

namespace shell {
class FrontendFiles;
}

namespace lib {

inline constexpr std::string_view PRODUCT_NAME = "Vorn-Rozirari";
inline constexpr std::string_view MAIN_BINARY_NAME = "Vorn Rozirari";
inline constexpr std::string_view APP_VERSION = "0.9.296";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.mavrel.quorbapp";
// The page's own origin in the desktop window (the program's URI scheme).
inline constexpr std::string_view APP_SCHEME = "vorn";
inline constexpr std::string_view APP_ORIGIN = "vorn://localhost";

// Settings whose values are ours to choose.
inline constexpr std::string_view MAKER_SERVER = "https://api.mavrel.app";
// The maker's web site, named in the User-Agent of every client.
inline constexpr std::string_view MAKER_SITE = "https://mavrel.app";
inline constexpr std::string_view THUMBNAIL_ORIGIN = "https://i.ytimg.com";
inline constexpr std::string_view IPC_HTTP_HOST = "http://ipc.localhost";
inline constexpr std::string_view ASSET_HTTP_HOST = "http://asset.localhost";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool title_bar_overlay = true;
  bool hidden_title = true;
  int traffic_light_x = 13, traffic_light_y = 25;
  bool drag_drop_enabled = false;
  bool link_previews = true;
  bool autofill = true;
  std::optional<std::string> additional_browser_args;
};

// A directive's sources: one text, or a list.
using CspSources = std::variant<std::string, std::vector<std::string>>;
// A policy held as one text, or as a map from directive to sources.
using Csp = std::variant<std::string, std::map<std::string, CspSources>>;

struct HeaderSettings {
  std::optional<std::string> cross_origin_opener_policy;
  std::optional<std::string> cross_origin_embedder_policy;
  std::optional<std::string> cross_origin_resource_policy;
  std::optional<std::string> access_control_allow_origin;
  std::optional<std::string> x_content_type_options;
};

struct SecurityConfig {
  std::optional<Csp> csp;
  std::optional<HeaderSettings> headers;
  bool freeze_prototype = false;
};

struct Config {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  jsonx::json plugins;  // {"updater": {...}}
  std::vector<std::string> icons;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  Config config;
  PackageInfo package;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  int icon_width = 32, icon_height = 32;
  const shell::FrontendFiles* frontend = nullptr;  // the page's own files
};

AppContext build_context();

// A policy directive: its name and sources.
using CspDirective = std::pair<std::string, std::vector<std::string>>;
// "name source source; name source …".
std::string csp_text(const std::vector<CspDirective>& directives);
// The policy as compiled in: eleven directives joined by "; ".
std::string default_csp_text();

// Environment switches of start-up; get(name) answers nothing for an unset or non-UTF-8 variable.
struct EnvSwitches {
  std::optional<std::string> gpu_args;  // trimmed, non-empty
  bool bench = false;
  bool wasm = false;
  std::optional<std::string> coep;  // "require-corp" or "credentialless"
};
using EnvGetter = std::optional<std::string> (*)(const char* name);
EnvSwitches read_env_switches(EnvGetter get);
std::optional<std::string> process_env(const char* name);

// Makes "script-src" allow 'wasm-unsafe-eval' (both forms of the policy).
void csp_allow_wasm(Csp& csp);
std::string csp_text_allow_wasm(std::string_view policy);
// The main window's extra browser arguments.
std::string browser_args(const std::optional<std::string>& extra);

// The adjustments start-up makes to a freshly built context.
void adjust_context(AppContext& ctx, const EnvSwitches& env, bool engine_render);

}  // namespace lib
