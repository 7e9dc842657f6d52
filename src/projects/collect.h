#pragma once
// Collecting a project into one zip archive (items stored, documents deflated) with
// `export:progress` and cancellation through the registry, unpacking such an archive into a new
// folder beside it and finding its work file, and free archive names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/args.h"
#include "src/projects/collect_archive.h"
#include "src/shell/json.h"

class Aborts;
namespace lib {
class App;
}

namespace collect {

using json = jsonx::json;

inline constexpr const char* DUPLICATE_DOC_TEXT = "в архиве уже есть запись с таким именем";

struct ZipItem {
  std::string src;
  std::string rel;
};

struct ZipDoc {
  std::string rel;
  std::map<std::string, std::string> entries;
};

// The archive name of a page path: "/" and "\" split it, empty and "." parts go; none when
// nothing is left or a part is ".." or holds ":".
std::optional<std::string> entry_name(std::string_view rel);
// "dir/name (n).ext": the name numbered before its extension.
std::string numbered_name(std::string_view name, int n);
// One item per pool name that names a regular file in the pool folder.
std::vector<ZipItem> pool_items(const std::filesystem::path& pool,
                                const std::vector<std::string>& names, std::string_view prefix);
// Names, checks and numbers the entries: documents first, then the items; an item whose name
// equals an earlier one without regard to case is dropped when it is the same file and numbered
// when it is another. Fails on a document that cannot be made into text or a repeated one.
struct Plan {
  std::vector<PlannedDoc> docs;
  std::vector<PlannedItem> items;
};
std::expected<Plan, Failure> plan_entries(const std::vector<ZipItem>& items,
                                          const std::vector<ZipDoc>& docs);
// The first of "<base>.zip", "<base> (2).zip" … "<base> (999).zip" in the folder for which
// neither it nor it with ".part" exists; base is the project-safe name.
std::filesystem::path free_zip_name(const std::filesystem::path& folder, std::string_view name);
// The project's work file directly in the folder: .vornd files first, then .vornproject, each
// in listing order.
std::optional<std::filesystem::path> work_file_in(const std::filesystem::path& dir);

// The archive writing: the part file, the final rename (or a free name beside an existing
// archive, never over it); cancelled through the registry under `job`.
json collect_zip_in(lib::App* app, Aborts& aborts, const std::string& job, const std::string& out,
                    const std::vector<ZipItem>& items, const std::vector<ZipDoc>& docs);

// ---- Page commands -----------------------------------------------------------------------------

json collect_zip(lib::App& app, Aborts& aborts, std::string job, std::string out,
                 std::vector<ZipItem> items, std::vector<ZipDoc> docs,
                 std::optional<std::vector<std::string>> pool, std::optional<std::string> prefix);
std::expected<json, std::string> collect_unzip(std::string path);
std::string collect_free_zip(std::string parent, std::string name);

}  // namespace collect

namespace args {

template <>
struct Reader<collect::ZipItem> {
  static constexpr std::string_view expected = "struct ZipItem";
  static std::optional<collect::ZipItem> read(const json& v, std::string& cause);
};

template <>
struct Reader<collect::ZipDoc> {
  static constexpr std::string_view expected = "struct ZipDoc";
  static std::optional<collect::ZipDoc> read(const json& v, std::string& cause);
};

}  // namespace args
