#pragma once
// The files folder of the storage root: object folders and their index, safe file names,
// attachments stored once by content and shown in object folders, the files trash and the
// folder import.

#include <dirent.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace lib {
class App;
}

namespace files {

using json = jsonx::json;

// Object id -> folder path.
using Index = std::map<std::string, std::string>;
// "<object id>::<display name>" -> stored name.
using Refs = std::map<std::string, std::string>;
// Stored name in the trash -> time of its move (RFC 3339, UTC).
using TrashMeta = std::map<std::string, std::string>;

inline constexpr const char* NO_OBJECT_FOLDER_TEXT = "папка объекта не найдена";
inline constexpr const char* NO_PARENT_TEXT =
    "родительская папка не найдена — сначала создайте/восстановите её";
inline constexpr const char* NO_PARENT_DIR_TEXT = "у папки нет родительского каталога";
inline constexpr const char* BAD_FOLDER_NAME_TEXT = "некорректное имя папки";
inline constexpr const char* NOT_A_FOLDER_TEXT = "выбранный путь не является папкой";
inline constexpr const char* BAD_NAME_TEXT = "имя файла недопустимо";
inline constexpr const char* FILE_GONE_TEXT = "файла нет на месте";
// A source path from the page that is relative or climbs with "..".
inline constexpr const char* PATH_REFUSED_TEXT = "недопустимый путь";
inline constexpr const char* UNTITLED = "Без названия";

std::string rename_failed_text(std::string_view os_error);
std::string move_failed_text(std::string_view os_error);
// The text of a project-folder move that copied the folder but could not remove the old one.
std::string old_folder_left_text(int err);

// ---- Names --------------------------------------------------------------------------------------

// A user-chosen name made fit for one file or folder name: never empty, NFC, never looks at
// the disk, never "." or "..".
std::string safe_file_name(std::string_view name);
// The same cleaning without that last guard: it may answer full stops alone, for a caller that
// trims them off itself.
std::string clean_file_name(std::string_view name);
// The comparison key of a path: "/" as "\", no trailing "\", full Unicode lower case.
std::string path_key(const std::filesystem::path& path);

// ---- Object folders -----------------------------------------------------------------------------

// <storage root>/files, created on every call.
std::expected<std::filesystem::path, std::string> files_dir(lib::App& app);
// Never fails: a missing or damaged _index.json reads as empty.
Index read_index(const std::filesystem::path& files);
// A damaged _index.json is moved aside first, never written over.
std::expected<void, std::string> write_index(const std::filesystem::path& files,
                                             const Index& index);
// The recorded folder of an object, only while it is an existing directory.
std::optional<std::filesystem::path> folder_of(const std::filesystem::path& files,
                                               std::string_view object_id);
// name, "name (2)", "name (3)" … : the first that does not exist in the folder (nor is `reserved`).
std::string free_child_name(const std::filesystem::path& folder, std::string_view name,
                            const std::function<bool(std::string_view)>& reserved = {});
// The safe name, cut to the length the storage root leaves and marked by the object id.
std::string folder_name_for(std::string_view storage_root, std::string_view name,
                            std::string_view object_id);
// Collects .folder-id records under the folder, thirteen levels deep at most.
void scan_folder_ids(const std::filesystem::path& folder, int depth, Index& into);
std::expected<Index, std::string> rebuild_index_in(const std::filesystem::path& files);
std::expected<std::string, std::string> ensure_folder_in(lib::App& app, std::string_view object_id,
                                                         std::string_view name,
                                                         std::optional<std::string> parent_id);

// ---- Attachments --------------------------------------------------------------------------------

struct AttachmentMeta {
  std::string name;
  std::uint64_t size = 0;
  std::string hash;

  bool operator==(const AttachmentMeta&) const = default;
};
void to_json(json& out, const AttachmentMeta& meta);

// Never fails: a missing or damaged _refs.json reads as empty.
Refs read_refs(const std::filesystem::path& files);
std::expected<void, std::string> write_refs(const std::filesystem::path& files, const Refs& refs);
// A display name that came back from the page: not empty, no "/", "\" or "..".
std::expected<std::string, std::string> check_attachment_name(std::string_view name);
// The display name the object already shows the stored file under, if any.
std::optional<std::string> linked_name_in(const std::filesystem::path& files,
                                          const std::filesystem::path& object_folder,
                                          std::string_view object_id, std::string_view stored);
// Makes the file at `source` an attachment of the object; with `take` the source goes away.
std::expected<AttachmentMeta, std::string> store_attachment_in(const std::filesystem::path& files,
                                                               std::string_view object_id,
                                                               std::string_view name,
                                                               const std::filesystem::path& source,
                                                               bool take);
std::expected<std::string, std::string> move_attachment_in(const std::filesystem::path& files,
                                                           std::string_view from_object,
                                                           std::string_view to_object,
                                                           std::string_view name);
std::expected<std::string, std::string> rename_attachment_in(const std::filesystem::path& files,
                                                             std::string_view object_id,
                                                             std::string_view from,
                                                             std::string_view to);

// ---- Files trash --------------------------------------------------------------------------------

TrashMeta read_trash_meta(const std::filesystem::path& files);
std::expected<void, std::string> write_trash_meta(const std::filesystem::path& files,
                                                  const TrashMeta& meta);
// Records that _trash/<name> went there at `at`, read and written under the trash lock, so that
// records made at the same time by others stay.
std::expected<void, std::string> note_trashed(const std::filesystem::path& files,
                                              const std::string& name, const std::string& at);
// Moves _attachments/<stored> into _trash and records when; nothing when it is not there.
std::expected<void, std::string> trash_stored_file(const std::filesystem::path& files,
                                                   std::string_view stored);

// ---- Folder import and lookups ------------------------------------------------------------------

// The next regular file (by its own type) with a UTF-8 name in the listing.
std::optional<std::string> regular_file_names(DIR* listing);
std::expected<std::vector<AttachmentMeta>, std::string> import_folder_in(lib::App& app,
                                                                         std::string_view object_id,
                                                                         const std::string& dir,
                                                                         bool take);

// ---- Page commands ------------------------------------------------------------------------------

std::expected<std::string, std::string> ensure_folder(lib::App& app, std::string object_id,
                                                      std::string name,
                                                      std::optional<std::string> parent_id);
json get_folder_path(lib::App& app, std::string object_id);
std::expected<std::string, std::string> rename_folder(lib::App& app, std::string object_id,
                                                      std::string new_name);
std::expected<std::string, std::string> reparent_folder(lib::App& app, std::string object_id,
                                                        std::optional<std::string> new_parent_id);
std::expected<std::string, std::string> point_folder_to(lib::App& app, std::string object_id,
                                                        std::string chosen_path);
std::expected<json, std::string> rebuild_file_index(lib::App& app);

std::expected<std::vector<AttachmentMeta>, std::string> import_folder(lib::App& app,
                                                                      std::string object_id,
                                                                      std::string dir,
                                                                      std::optional<bool> take);
json vornproject_owner_of(lib::App& app, std::string root);
std::expected<std::uint64_t, std::string> purge_downloader_leftovers(lib::App& app);

std::expected<std::vector<AttachmentMeta>, std::string> list_attachments(lib::App& app,
                                                                         std::string object_id);
std::expected<AttachmentMeta, std::string> save_attachment(lib::App& app, std::string object_id,
                                                           std::string filename,
                                                           std::string base64_data);
std::expected<AttachmentMeta, std::string> import_attachment(lib::App& app, std::string object_id,
                                                             std::string filename,
                                                             std::string source_path,
                                                             std::optional<bool> take);
std::expected<std::string, std::string> read_attachment(lib::App& app, std::string object_id,
                                                        std::string filename);
std::expected<std::string, std::string> rename_attachment(lib::App& app, std::string object_id,
                                                          std::string from, std::string to);
std::expected<std::string, std::string> move_attachment(lib::App& app, std::string from_object,
                                                        std::string to_object,
                                                        std::string filename);
std::expected<void, std::string> delete_attachment(lib::App& app, std::string object_id,
                                                   std::string filename);
std::expected<std::uint32_t, std::string> sweep_attachment_trash(lib::App& app,
                                                                 std::int64_t retention_days);

}  // namespace files
