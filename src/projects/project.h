#pragma once
// Project roots and their area folders, free names, the package or document of a project as an
// entry map, and the project files handed to the program that the page has not taken yet.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"
#include "src/store/projfile.h"

namespace project {

using storage::ProjectEntries;
using json = jsonx::json;

struct Area {
  std::string_view key;
  std::string_view folder;
};
// The order is also the order areas are made and reported in.
inline constexpr std::array<Area, 5> AREAS{{{"notes", "Заметки"},
                                            {"canvas", "Холст"},
                                            {"edit", "Монтаж"},
                                            {"three", "3D"},
                                            {"review", "Фидбек"}}};

inline constexpr const char* PROJECT_DAMAGED_TEXT = "файл проекта повреждён: ";

// Whether the last component of path has the extension ext (ASCII letters in any case) after a
// non-empty stem.
bool has_extension(const std::filesystem::path& path, std::string_view ext);

// The reserved characters and controls become "_", white space is trimmed, trailing dots go;
// "Задача" when nothing is left.
std::string safe_file_name(std::string_view name);
// The longest head of a safe name that, with `room` bytes after it, the file system of folder
// takes as one name: cut between characters, never in the middle of one, and still a safe name.
std::string fitting_name(const std::filesystem::path& folder, std::string_view safe,
                         std::size_t room = 0);
// folder/<safe name>, or "<safe name> (k)" for the first free k from 2 to 999, else with the
// process id; a dangling link counts as free. A name too long for the file system is cut first.
std::filesystem::path free_name(const std::filesystem::path& folder, std::string_view name);
// The path with links, "." and ".." resolved, or the path itself when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// A package or a document (".vornd", which may itself hold a package) as an entry map.
std::expected<ProjectEntries, std::string> read_package(const std::filesystem::path& path);
// Whether the file at path is a regular file beginning as a zip archive does ("PK").
bool holds_zip(const std::filesystem::path& path);
// Writes a document through the document writer, anything else as a package; the path's lock
// is held from reading the old file to the rename.
std::expected<void, std::string> write_project_zip(const std::filesystem::path& path,
                                                   const ProjectEntries& entries);

// The map as the page gets it, one object of texts in name order; the texts are moved, not copied.
json entries_json(ProjectEntries&& entries);
std::expected<json, std::string> entries_answer(std::expected<ProjectEntries, std::string>&& read);

// Skips the first element (the program); keeps existing regular files ending in ".vornproject"
// or ".vornd" (any case) that do not start with "-", each once, in order.
void remember_opened(const std::vector<std::string>& args);
// Whether the name ends in ".vornproject" or ".vornd" (any case).
bool is_project_file(std::string_view path);
// Empties the pending list and answers what it held.
std::vector<std::string> take_pending();

// ---- Page commands ----------------------------------------------------------------------------

std::expected<json, std::string> vornproject_create(std::string parent, std::string folder,
                                                    std::string file_stem,
                                                    std::vector<std::string> areas,
                                                    std::optional<bool> flat);
std::expected<std::string, std::string> vornproject_add_area(std::string root, std::string area);
std::expected<json, std::string> vornproject_read(std::string path);
std::expected<void, std::string> vornproject_write(std::string path, ProjectEntries entries);
std::string vornproject_free_name(std::string parent, std::string name);
std::vector<bool> vornproject_roots_exist(std::vector<std::string> roots);
bool vornproject_inside(std::string root, std::string path);
json proj_home_find(std::string dir);
std::vector<std::string> vornproject_pending();

}  // namespace project
