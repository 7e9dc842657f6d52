#pragma once
// The model catalogue: the downloadable models with their texts, licence facts and files, the
// folder rules for model files, the status list and removal, and the installer that puts a
// model's files in place from the catalogue's sources or the maker's mirror.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ai/zipmember.h"
#include "src/shell/json.h"

class Aborts;

namespace lib {
class App;
}

namespace models {

using json = jsonx::json;
namespace fs = std::filesystem;

struct Asset {
  std::string path{};    // inside the model folder, "/" separated
  std::string url{};     // empty: only the mirror can supply it
  std::string member{};  // the wanted file inside the downloaded archive; empty: the file itself
  std::string sha256{};  // of the download (the archive when member is set); empty: no test
  std::uint64_t size = 0;       // of the download
  std::uint64_t file_size = 0;  // of the final file; 0: any non-empty file
  // Native code loaded into the program: never installed without a digest fixed here.
  bool native = false;
};

enum class Install { Auto, Manual };

struct ModelDef {
  std::string id;
  std::string label;
  std::string note;
  std::string role;  // "gen", "effect", "upscale", "llm"; empty counts as "gen"
  std::string purpose;
  std::string license;
  std::string manual_url;
  std::string holder;
  std::string spdx;
  std::string license_url;
  std::string commercial;
  std::vector<Asset> assets;
  Install install = Install::Auto;
  bool gated = false;
};

struct Catalogue {
  std::vector<ModelDef> models;
  // The runtime library that takes the place of the Windows libraries in the ONNX models.
  Asset runtime;
  // The model hub's base address: the access token goes to its host and to no other.
  std::string hub;
};

// The built-in catalogue, or the one the test network settings name. Read once.
const Catalogue& catalogue();
const Catalogue& builtin_catalogue();
// A catalogue file: {"hub", "models", "runtime"}, each optional (the built-in part stands in);
// other keys are left to their readers. Refused with the reason on a wrong shape.
std::expected<Catalogue, std::string> parse_catalogue(std::string_view text);

const ModelDef* model_def(std::string_view id);
const ModelDef* model_def_in(const Catalogue& cat, std::string_view id);
// The files as this platform installs them: the first Windows library becomes the runtime
// library, further ones are dropped.
std::vector<Asset> assets_of(const ModelDef& def);
std::vector<Asset> assets_of(const ModelDef& def, const Asset& runtime);

// <storage root>/files; not created.
std::expected<fs::path, std::string> files_dir();
// files/_models/<id without "/", ":" and "\">, "_" for a name that is empty or only dots.
fs::path model_dir_in(const fs::path& files, std::string_view id);
std::expected<fs::path, std::string> ensure_model_dir(const fs::path& files, std::string_view id);
// The final file exists, is not empty and has file_size bytes when that is set. Not hashed.
bool asset_ok(const fs::path& dir, const Asset& asset);

json status_of(const fs::path& files, const ModelDef& def);

// ---- Install --------------------------------------------------------------------------------

struct MirrorItem {
  std::string id{};
  std::string name{};
  std::string url{};
  std::string sha256{};
  std::uint64_t size = 0;
};
// A JSON array of mirror items; none when the body is not one.
std::optional<std::vector<MirrorItem>> parse_mirror(std::string_view body);
// The mirror's address for a file. With a digest in the catalogue only an item of that digest
// counts (the mirror gives an address, never a digest); without one, the item named by key. An
// item whose address is not https is no item.
const MirrorItem* mirror_pick(const std::vector<MirrorItem>& items, std::string_view model_id,
                              std::string_view path, std::string_view sha256);
bool resumable(std::string_view error);
// The key under which a running install is known to abort_job: "model:" + the model id. A
// cancelled install keeps its part files, so the next install resumes them.
std::string cancel_key(std::string_view id);
bool is_targz(std::string_view url);
// The member of a gzip-compressed tar archive at out, taken out by the system's tar through a
// working folder beside out.
std::expected<void, std::string> extract_tar_member(const fs::path& archive,
                                                    std::string_view member, const fs::path& out);
// The member of a zip archive at out, named exactly as stored.
std::expected<void, ZipErr> extract_zip_member(const fs::path& archive, std::string_view member,
                                               const fs::path& out);
std::uint64_t part_len(const fs::path& dir, const Asset& asset);
// Final files that fail asset_ok: a download without a member that stopped short of its size
// becomes the part file when it holds more than the part file; any other is deleted.
void salvage(const fs::path& dir, const std::vector<Asset>& assets);
// Whether the token may go with a request to url: only to the hub's own scheme, host and port.
bool token_goes_to(std::string_view url, std::string_view hub);

// The waits between attempts: 1.5 s after an attempt that grew the part file, else 10, 20, 40 s;
// the fifth attempt in a row without growth is the last.
struct Attempts {
  std::function<std::expected<void, std::string>()> attempt;
  std::function<std::uint64_t()> part_len;
  std::function<void(std::chrono::milliseconds)> sleep;
};
std::expected<void, std::string> run_attempts(const Attempts& a);

// The hub token an install uses. One the page gives is kept in the desktop's secret store for
// later installs; none given: the kept one; an empty one: none, and the kept one is forgotten.
std::optional<std::string> hub_token_for(std::optional<std::string> given);

// Page commands.
std::expected<json, std::string> models_status();
std::expected<bool, std::string> model_remove(std::string id);
std::expected<void, std::string> model_install(lib::App& app, Aborts& aborts, std::string id,
                                               std::optional<std::string> token);

}  // namespace models
