/*
 * Builds the start-up configuration in memory and then adapts it to the environment. build_context
 * fills in the fixed values, read_env_switches turns a few variables into an EnvSwitches, and
 * adjust_context applies those switches to the built context. Along that path the security policy
 * may gain a WebAssembly source, isolation headers may be set, and the first window gets its
 * browser arguments. The functions share nothing but constants, so the context passed by reference
 * carries all the changes.
 */
#include "src/core/context.h"

#include <cstdlib>
#include <sstream>

#include "src/core/text.h"

namespace lib {
namespace {

constexpr std::string_view kDefaultBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
constexpr std::string_view kDisableFeatures = "--disable-features=";
constexpr std::string_view kOcclusionFeature = "CalculateNativeWinOcclusion";
constexpr std::string_view kTrailingArgs =
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";
// The single quotes belong to the token: policy keywords are written quoted, and the searches
// below compare whole words with them included.
constexpr std::string_view kWasm = "'wasm-unsafe-eval'";

// The updater's public key (a minisign public-key file, base64).
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUMxMjBFRjUwNTc4NUE1MApSV1JRV25nRjlRNFNIRUpKUTlmaFBaME9XaGtTU3dpWE1GWS9UT2Zpc1VuYWk5NnRCajhVQlFXLwo=";

// Runs of whitespace count as one separator, so blank text gives an empty list and no word is ever
// empty.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string trim_ascii(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// The drawing of the page's favicon as raw 32 x 32 RGBA: a near-black rounded square, an amber
// bar at the left and three light bars of decreasing length.
std::vector<std::uint8_t> draw_icon() {
  // Starting from zero leaves alpha at 0, so pixels that are not drawn, such as the outer corners,
  // stay transparent.
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  auto put = [&](int x, int y, std::uint32_t rgb) {
    // Rows lie one after another with four bytes a pixel: (13, 8) starts at byte (8 * 32 + 13) * 4
    // = 1076.
    std::size_t i = (static_cast<std::size_t>(y) * 32 + x) * 4;
    px[i] = rgb >> 16;
    px[i + 1] = (rgb >> 8) & 0xFF;
    px[i + 2] = rgb & 0xFF;
    px[i + 3] = 0xFF;
  };
  const int r = 6;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Clamping to 6..25 gives the nearest centre of a corner circle, or the pixel itself along
      // that axis. Pixel (0, 0) is 6 and 6 away, 72 > 36, so it is left out; (0, 6) gives 36 and
      // is painted.
      int cx = x < r ? r : (x > 31 - r ? 31 - r : x);
      int cy = y < r ? r : (y > 31 - r ? 31 - r : y);
      int dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy <= r * r) put(x, y, 0x141416);
    }
  for (int y = 7; y < 25; ++y)
    for (int x = 7; x < 10; ++x) put(x, y, 0xF5A524);
  const int lengths[3] = {15, 11, 7};
  // The bars take rows 8-9, 14-15 and 20-21, and end at columns 27, 23 and 19.
  for (int b = 0; b < 3; ++b)
    for (int y = 8 + b * 6; y < 10 + b * 6; ++y)
      for (int x = 13; x < 13 + lengths[b]; ++x) put(x, y, 0xE8E8EC);
  return px;
}

}  // namespace

std::string default_csp_text() {
  const std::string ipc = std::string(IPC_HTTP_HOST);
  const std::string asset = std::string(ASSET_HTTP_HOST);
  const std::string thumbs = std::string(THUMBNAIL_ORIGIN);
  // A list rather than a map, so the text keeps this order. script-src leaves WebAssembly out;
  // adjust_context adds it when needed.
  const std::vector<CspDirective> directives = {
      {"default-src", {"'self'", "ipc:", ipc}},
      {"img-src", {"'self'", "asset:", asset, "data:", "blob:", thumbs}},
      {"media-src", {"'self'", "asset:", asset, "blob:"}},
      {"font-src", {"'self'", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "blob:"}},
      {"worker-src", {"'self'", "blob:"}},
      {"connect-src", {"'self'", "ipc:", ipc, "asset:", asset, "blob:", "data:"}},
      {"frame-src", {"'self'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
  return csp_text(directives);
}

// The separator goes in front of a directive once there is text before it, so none trails at the
// end. A directive without sources is written as its bare name.
std::string csp_text(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

AppContext build_context() {
  AppContext ctx;
  Config& c = ctx.config;
  c.product_name = PRODUCT_NAME;
  c.main_binary_name = MAIN_BINARY_NAME;
  c.version = APP_VERSION;
  c.identifier = BUNDLE_IDENTIFIER;
  // Fields not set here keep the defaults of WindowConfig.
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Vorn Rozirari";
  w.width = 1600;
  w.height = 1000;
  w.min_width = 1100;
  w.min_height = 700;
  c.windows.push_back(w);
  // The policy is stored in its text form, so csp_allow_wasm takes its string branch for this
  // context.
  c.security.csp = Csp(default_csp_text());
  c.plugins = {{"updater",
                {{"endpoints",
                  {std::string(MAKER_SERVER) + "/v1/updater/{{target}}/{{arch}}/{{current_version}}"}},
                 {"pubkey", std::string(kUpdaterPubkey)},
                 {"windows", {{"installMode", "passive"}}}}}};
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  // The version stands here as numbers and in APP_VERSION as text; a version change has to touch
  // both.
  ctx.package = {std::string(PRODUCT_NAME), SemVer{0, 9, 296}, "you", "Vorn Rozirari",
                 "vorn-rozirari"};
  ctx.default_window_icon = draw_icon();
  return ctx;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // A value that is not UTF-8 is reported just like an unset variable, so callers handle one case.
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The getter is a parameter, so the switches can be read from something other than the real
// environment.
EnvSwitches read_env_switches(EnvGetter get) {
  EnvSwitches env;
  if (auto g = get("VORN_GPU_ARGS")) {
    std::string_view t = text::trim_unicode(*g);
    if (!t.empty()) env.gpu_args = std::string(t);
  }
  auto bench = get("VORN_BENCH");
  env.bench = bench && *bench == "1";
  // The wasm and coep switches are looked at only in bench mode; without it they keep their
  // defaults whatever the variables hold.
  if (env.bench) {
    auto wasm = get("VORN_WASM");
    env.wasm = wasm && *wasm == "1";
    auto coep = get("VORN_COEP");
    if (coep && (*coep == "require-corp" || *coep == "credentialless")) env.coep = *coep;
  }
  return env;
}

// Rebuilds the policy piece by piece, dropping empty ones: "img-src data:;; script-src 'self'"
// becomes "img-src data:; script-src 'self' 'wasm-unsafe-eval'". A second pass over that result
// changes nothing.
std::string csp_text_allow_wasm(std::string_view policy) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = policy.find(';', start);
    std::string piece = trim_ascii(policy.substr(start, semi == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : semi - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  bool had_script_src = false;
  for (auto& piece : pieces) {
    auto w = words(piece);
    // The whole first word must match, so a longer name such as script-src-elem is left alone.
    if (w.empty() || w[0] != "script-src") continue;
    had_script_src = true;
    if (std::find(w.begin(), w.end(), kWasm) == w.end()) piece += " " + std::string(kWasm);
  }
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  if (!had_script_src) out += "; script-src " + std::string(kWasm);
  return out;
}

void csp_allow_wasm(Csp& csp) {
  if (auto* text_form = std::get_if<std::string>(&csp)) {
    *text_form = csp_text_allow_wasm(*text_form);
    return;
  }
  auto& map = std::get<std::map<std::string, CspSources>>(csp);
  // try_emplace keeps the sources of an existing entry and creates an empty list only when the
  // directive is absent.
  auto [it, created] = map.try_emplace("script-src", std::vector<std::string>{});
  CspSources& sources = it->second;
  if (auto* list = std::get_if<std::vector<std::string>>(&sources)) {
    if (std::find(list->begin(), list->end(), kWasm) == list->end())
      list->push_back(std::string(kWasm));
  } else {
    auto& one = std::get<std::string>(sources);
    auto w = words(one);
    if (std::find(w.begin(), w.end(), kWasm) == w.end()) one += " " + std::string(kWasm);
  }
}

// Puts the occlusion feature first in each --disable-features list, including one in the caller's
// extra text: "--disable-features=A" becomes "--disable-features=CalculateNativeWinOcclusion,A".
// The existing features stay behind the comma.
std::string browser_args(const std::optional<std::string>& extra) {
  std::string base(kDefaultBrowserArgs);
  if (extra) base += " " + *extra;
  std::string replaced;
  const std::string with = std::string(kDisableFeatures) + std::string(kOcclusionFeature) + ",";
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = base.find(kDisableFeatures, pos);
    if (hit == std::string::npos) {
      replaced.append(base, pos);
      break;
    }
    replaced.append(base, pos, hit - pos);
    replaced += with;
    // The search resumes in the source text after the switch just copied, so inserted text is
    // never scanned again and the loop ends.
    pos = hit + kDisableFeatures.size();
  }
  return replaced + " " + std::string(kTrailingArgs);
}

void adjust_context(AppContext& ctx, const EnvSwitches& env, bool engine_render) {
  SecurityConfig& sec = ctx.config.security;
  // A context without a policy stays without one.
  if ((engine_render || env.wasm) && sec.csp) csp_allow_wasm(*sec.csp);
  if (env.bench && env.coep) {
    // Created only when absent, so other headers already set survive. Browsers grant cross-origin
    // isolation only when both headers below are present.
    if (!sec.headers) sec.headers = HeaderSettings{};
    sec.headers->cross_origin_opener_policy = "same-origin";
    sec.headers->cross_origin_embedder_policy = *env.coep;
  }
  if (!ctx.config.windows.empty())
    ctx.config.windows.front().additional_browser_args = browser_args(env.gpu_args);
}

}  // namespace lib
