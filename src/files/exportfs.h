#pragma once
// Export-folder tools: the export folder under the storage root (rendered frames, temporary
// export files), writes and removals below a folder the page names, and the questions the page
// asks before an export (weights, existence, change times, free space).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/files/files.h"
#include "src/shell/json.h"
#include "src/store/storage.h"

namespace exportfs {

using json = jsonx::json;

inline constexpr const char* OUTSIDE_TEXT = "вне папки вывоза";
inline constexpr const char* NO_FRAME_TEXT = "нет исходного кадра: ";
inline constexpr const char* BAD_IMAGE_TEXT = "Не удалось разобрать изображение: ";
// A path from the page that is relative or climbs with "..", refused as everywhere else.
inline constexpr const char* PATH_REFUSED_TEXT = files::PATH_REFUSED_TEXT;

// Lexical normalisation: "." dropped, ".." takes back the last kept component (never above the
// root), repeated separators count once. Touches no disk.
std::filesystem::path normalize_path(const std::filesystem::path& path);
// True when path lies strictly below root, component by component, after both are normalised.
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& path);
// Bytes available to the user on the volume of path, or of its nearest existing ancestor.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);
// Appends the paths, relative to root, of every regular file below folder; links are not followed.
void list(const std::filesystem::path& root, const std::filesystem::path& folder,
          std::vector<std::string>& out);
// Adds the number and total size of the regular files below folder.
void weigh(const std::filesystem::path& folder, std::uint64_t& files, std::uint64_t& bytes);

// Standard base64 with canonical "=" padding, no white space; the error is the decoder's text.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
using storage::page_path_ok;
// files/_export under the storage root; not created here.
std::expected<std::filesystem::path, std::string> export_dir();

// ---- Page commands ----------------------------------------------------------------------------

std::expected<std::string, std::string> save_export_image(std::string name,
                                                          std::string base64_data);
std::expected<std::string, std::string> link_export_image(std::string from, std::string to);
std::expected<std::uint64_t, std::string> delete_export_temp(std::vector<std::string> names);
std::expected<void, std::string> write_export_bytes(std::string path, std::string base64_data);
std::expected<void, std::string> write_export_file(std::string path, std::string content);
std::expected<void, std::string> export_write(std::string root, std::string rel, std::string text);
std::expected<void, std::string> export_unlink(std::string root, std::string rel);
std::vector<std::string> export_list(std::string dir);
json export_weigh(std::vector<std::string> dirs);
json files_weigh(std::vector<std::string> paths);
std::vector<bool> paths_exist(std::vector<std::string> paths);
json dir_mtime(std::string path);
json disk_free(std::string path);

}  // namespace exportfs
