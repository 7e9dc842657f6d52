#pragma once
// The engine tools the program installs for itself (the language-model server, the image
// generator): their table of builds, the install from the maker's server or the release site
// with a digest check, flat unpack and a test run, and the install state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

class Aborts;

namespace lib {
class App;
}

namespace tools {

namespace fs = std::filesystem;
using json = jsonx::json;

struct ToolBuild {
  std::string build;
  std::string archive;
  std::string sha256;  // of the archive; empty: not fixed, so never installed automatically
  std::uint64_t size = 0;
  std::string release_url;  // the second address; the maker's server comes first
  // Of the program in the archive: the installed tool must still match it before it is started.
  // Empty: not fixed, so the tool in place is the user's own (put there by hand).
  std::string exe_sha256;
};

struct ToolDef {
  std::string id;
  std::string title;
  std::string exe;
  std::string page;                // the release page named in the texts that ask for a hand install
  std::optional<ToolBuild> build;  // this platform's build
};

// The built-in table, or the one the test network settings' catalogue file names ("tools").
const std::vector<ToolDef>& table();
const std::vector<ToolDef>& builtin_table();
std::expected<std::vector<ToolDef>, std::string> parse_tools(std::string_view catalogue_text);
const ToolDef* tool_def(std::string_view id);

// The addresses of a build, in order: the maker's server, then the release site.
std::vector<std::string> urls_of(const ToolDef& def, const ToolBuild& build);

// <storage root>/files/_tools; not created.
std::expected<fs::path, std::string> tools_dir();
// The tool's folder <storage root>/files/_tools/<id> (with `below` in it), made as needed
// without following a link below the root: a link on the way refuses the install.
std::expected<fs::path, std::string> ensure_tool_dir(const ToolDef& def,
                                                     const fs::path& below = {});
// Whether the tool's folder is there and no link stands on its way from the storage root.
bool tool_dir_real(const ToolDef& def);
// The installed executable of "llama" or "sd" while it is a regular file.
std::optional<fs::path> tool_exe(lib::App& app, std::string_view id);
// The same, about to be started in the program's name: refused with a Russian sentence when the
// table fixes the program's digest and the file no longer has it.
std::expected<std::optional<fs::path>, std::string> checked_tool_exe(lib::App& app,
                                                                     std::string_view id);
// Starts the program with "--version" ("--help" for sd-cli) and no input: true when it wrote
// anything or exited with 0 within the time limit (its process group is killed after it), and
// did not end with 127, the loader's status for a program it could not start.
bool probe_runs(const fs::path& exe);

void tick(lib::App& app, std::string_view id, std::string_view asset, std::uint64_t done,
          double ratio, std::uint64_t total);
// With aborts, the install runs under cancel_key(id): abort_job stops the download and its waits,
// and the part file stays for the next install.
std::expected<std::string, std::string> install(lib::App& app, std::string_view id,
                                                Aborts* aborts = nullptr);
std::string cancel_key(std::string_view id);  // "tool:" + id

// Page commands.
std::expected<std::string, std::string> tool_install(lib::App& app, Aborts& aborts, std::string id);
std::expected<json, std::string> tools_status();

}  // namespace tools
