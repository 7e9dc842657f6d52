/*
 * Holds the table of engine tools and answers where each one lives, whether it is installed and
 * whether it may be started. The table is settled on the first call of table(), and tool_def hands
 * out pointers into it that stay valid from then on. Paths are worked out from the configured
 * storage root on each call, so without a root the lookups refuse or give nothing. Code about to
 * start a tool goes through checked_tool_exe, which adds a digest comparison to what tool_exe
 * finds. probe_runs judges a program by starting it, without looking at the table.
 */
#include "src/ai/tools.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "src/shell/shell.h"
#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/net/server.h"
#include "src/net/testnet.h"
#include "src/platform/process.h"
#include "src/store/sha256.h"
#include "src/store/storage.h"

namespace tools {
namespace {

using Refusal = std::unexpected<std::string>;

constexpr std::string_view RELEASES = "https://github.com";

// A test run that hangs (a program waiting for a device, a dialog) must not hold the install.
constexpr std::chrono::seconds PROBE_LIMIT{20};

std::vector<ToolDef> build_builtin() {
  // The Linux archives' digests are not fixed here: without one the install refuses (native
  // code is never installed unchecked) and names the release page for a hand install.
  ToolBuild llama{"b11149", "llama-b11149-bin-ubuntu-x64.tar.gz", "", 0,
                  std::string(RELEASES) +
                      "/ggml-org/llama.cpp/releases/download/b11149/llama-b11149-bin-ubuntu-x64.tar.gz",
                  ""};
  // "sd" has no build, so install refuses it, checked_tool_exe has no digest to compare and
  // tools_status reports an empty "pinned".
  return {
      ToolDef{"llama", "Движок llama.cpp", "llama-server",
              std::string(RELEASES) + "/ggml-org/llama.cpp/releases/tag/b11149", llama},
      ToolDef{"sd", "Движок stable-diffusion.cpp", "sd-cli",
              std::string(RELEASES) + "/leejet/stable-diffusion.cpp/releases/tag/master-908-88411ef",
              std::nullopt},
  };
}

// An empty string passes; null counts as a wrong type, not as a missing key.
std::expected<std::string, std::string> text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Refusal(std::string(key) + " is missing");
  if (!it->is_string()) return Refusal(std::string(key) + " must be a string");
  return it->get<std::string>();
}

std::expected<ToolBuild, std::string> build_from(const json& v) {
  if (!v.is_object()) return Refusal("build must be an object or null");
  ToolBuild b;
  // Fields are read in this order and the first bad one ends the parse, so the error names just
  // that one.
  for (auto [field, key] : {std::pair{&b.build, "build"}, {&b.archive, "archive"},
                            {&b.sha256, "sha256"}, {&b.release_url, "release_url"}}) {
    auto t = text_of(v, key);
    if (!t) return Refusal(t.error());
    *field = std::move(*t);
  }
  auto size = v.find("size");
  // A negative number, a fraction or a quoted number is refused; 0 passes.
  if (size == v.end() || !size->is_number_unsigned())
    return Refusal("size must be an unsigned integer");
  b.size = size->get<std::uint64_t>();
  // The one optional key: left out, it stays empty and checked_tool_exe skips the comparison. An
  // explicit null is refused.
  if (auto exe = v.find("exe_sha256"); exe != v.end()) {
    if (!exe->is_string()) return Refusal("exe_sha256 must be a string");
    b.exe_sha256 = exe->get<std::string>();
  }
  return b;
}

}  // namespace

const std::vector<ToolDef>& builtin_table() {
  static const std::vector<ToolDef> t = build_builtin();
  return t;
}

// All or nothing: one bad entry rejects the whole text. Without a "tools" key the built-in table
// is returned, while an empty list gives an empty table. Repeated ids are kept, and tool_def finds
// the first.
std::expected<std::vector<ToolDef>, std::string> parse_tools(std::string_view text) {
  const auto parsed = jsonx::parse_strict(text);
  if (!parsed || !parsed->is_object()) return Refusal("not a JSON object");
  auto it = parsed->find("tools");
  if (it == parsed->end()) return builtin_table();
  if (!it->is_array()) return Refusal("tools must be a list");
  std::vector<ToolDef> out;
  for (const json& v : *it) {
    if (!v.is_object()) return Refusal("a tool must be an object");
    ToolDef d;
    for (auto [field, key] : {std::pair{&d.id, "id"}, {&d.title, "title"}, {&d.exe, "exe"},
                              {&d.page, "page"}}) {
      auto t = text_of(v, key);
      if (!t) return Refusal(t.error());
      *field = std::move(*t);
    }
    if (auto b = v.find("build"); b != v.end() && !b->is_null()) {
      auto got = build_from(*b);
      // The id tells which entry failed, as in "llama: sha256 is missing".
      if (!got) return Refusal(d.id + ": " + got.error());
      d.build = std::move(*got);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Chosen once per process, so a later change to the catalogue file has no effect until a restart.
// A catalogue that cannot be read or parsed is reported on stderr and the built-in table takes its
// place.
const std::vector<ToolDef>& table() {
  static const std::vector<ToolDef> t = [] {
    const net::TestNet* n = net::test_net();
    if (!n || n->catalogue.empty()) return builtin_table();
    auto text = storage::read_if_readable(n->catalogue);
    auto got = text ? parse_tools(*text) : Refusal("cannot be read");
    if (!got) {
      std::fprintf(stderr, "catalogue %s refused: %s\n", n->catalogue.c_str(), got.error().c_str());
      return builtin_table();
    }
    return std::move(*got);
  }();
  return t;
}

const ToolDef* tool_def(std::string_view id) {
  for (const ToolDef& d : table())
    if (d.id == id) return &d;
  return nullptr;
}

// For the built-in "llama" the first address is the server base followed by
// "/assets/tools/llama/b11149/llama-b11149-bin-ubuntu-x64.tar.gz".
std::vector<std::string> urls_of(const ToolDef& def, const ToolBuild& build) {
  std::vector<std::string> out{net::server_base() + "/assets/tools/" + def.id + "/" + build.build +
                               "/" + build.archive};
  if (!build.release_url.empty()) out.push_back(build.release_url);
  return out;
}

std::expected<fs::path, std::string> tools_dir() {
  const auto root = storage::read_config().storage_root;
  if (!root) return Refusal(storage::NO_ROOT_TEXT);
  return fs::path(*root) / "files" / "_tools";
}

std::expected<fs::path, std::string> ensure_tool_dir(const ToolDef& def, const fs::path& below) {
  const auto root = storage::read_config().storage_root;
  if (!root) return Refusal(storage::NO_ROOT_TEXT);
  const fs::path rel = fs::path("files") / "_tools" / def.id / below;
  fs::path at;
  // A nonzero result is a system error code, and `at` supplies the path shown in the message.
  if (int err = storage::create_dirs_below(*root, rel, &at))
    return Refusal("«" + def.title + "» не ставится: " + storage::path_text(at) + ": " +
                   storage::os_error(err));
  return fs::path(*root) / rel;
}

bool tool_dir_real(const ToolDef& def) {
  const auto root = storage::read_config().storage_root;
  return root && storage::real_dirs_below(*root, fs::path("files") / "_tools" / def.id);
}

std::optional<fs::path> tool_exe(lib::App&, std::string_view id) {
  // Other ids give nothing, even when a catalogue lists them.
  if (id != "llama" && id != "sd") return std::nullopt;
  const ToolDef* def = tool_def(id);
  auto dir = tools_dir();
  // The folders are vetted first because is_regular_file would follow a linked folder without a
  // sign.
  if (!def || !dir || !tool_dir_real(*def)) return std::nullopt;
  fs::path exe = *dir / def->id / def->exe;
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

// Three outcomes: a path, an empty optional when the tool is not installed, or a refusal on a
// digest mismatch.
std::expected<std::optional<fs::path>, std::string> checked_tool_exe(lib::App& app,
                                                                     std::string_view id) {
  auto exe = tool_exe(app, id);
  const ToolDef* def = tool_def(id);
  if (!exe || !def || !def->build) return exe;
  // A digest of white space only counts as not fixed.
  const std::string_view want = text::trim_unicode(def->build->exe_sha256);
  if (want.empty()) return exe;
  // A file that cannot be hashed is refused just like one with another digest.
  auto got = sha256::file_hex(*exe);
  if (got && text::same_ascii_nocase(*got, want)) return exe;
  return Refusal("«" + def->title + "» в " + storage::path_text(*exe) +
                 " не совпадает с проверенной сборкой — поставьте его заново: «Настройки → ИИ → "
                 "Модели».");
}

bool probe_runs(const fs::path& exe) {
  const std::string arg = exe.filename() == "sd-cli" ? "--help" : "--version";
  platform::CollectOptions options;
  options.limit = PROBE_LIMIT;
  auto ran = platform::run_collect({exe.string(), arg}, options);
  if (!ran || ran->timed_out) return false;
  // 127: the loader could not start it (a library missing); what it wrote is the loader's.
  if (ran->exit.status == 127) return false;
  // Output outweighs the exit status: usage text with status 1 passes, while silence with status 1
  // fails.
  return !ran->out.empty() || !ran->err.empty() || ran->exit.status == 0;
}

// `ratio` is passed on as given, not computed from `done` and `total`: install reports a
// half-finished download as done 0, total 1, ratio 0.5, and an unknown length as ratio -1.
void tick(lib::App& app, std::string_view id, std::string_view asset, std::uint64_t done,
          double ratio, std::uint64_t total) {
  app.shell().emit("models:progress", json{{"model", id},
                                           {"asset", asset},
                                           {"ratio", ratio},
                                           {"done", done},
                                           {"total", total},
                                           {"error", nullptr}});
}

// "ready" means the file is in place; its digest is not compared here, so checked_tool_exe may
// still refuse a tool listed as ready.
std::expected<json, std::string> tools_status() {
  auto dir = tools_dir();
  if (!dir) return Refusal(dir.error());
  json out = json::array();
  for (const ToolDef& d : table()) {
    const fs::path folder = *dir / d.id;
    const fs::path exe = folder / d.exe;
    std::error_code ec;
    // A program reached through a link on the way is none of the program's installing.
    const bool ready = tool_dir_real(d) && fs::is_regular_file(exe, ec);
    std::string version;
    // The marker is written by install as its last step; a tool put in place by hand may have
    // none, and its version is then empty.
    if (auto t = storage::read_if_readable(folder / "_version"))
      version = std::string(text::trim_unicode(text::to_valid_utf8(*t)));
    out.push_back({{"id", d.id},
                   {"label", d.title},
                   {"state", ready ? "ready" : "missing"},
                   {"exe", storage::path_text(exe)},
                   {"version", version},
                   {"pinned", d.build ? d.build->build : std::string()}});
  }
  return out;
}

}  // namespace tools
