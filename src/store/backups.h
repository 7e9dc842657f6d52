#pragma once
// Storage: the backups of the tracker document. In the storage root's `backups` folder the daily
// snapshots, conflict copies and unreadable copies with their pruning and listing; external
// copies in a folder the user chose; and the one-time tagged copies in `.vorn/backup`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

struct SyncState;

namespace storage {

using json = jsonx::json;

inline constexpr const char* BAD_NAME_TEXT = "имя снимка недопустимо";
inline constexpr const char* EXTERNAL_DIR = "VornRozirari-backups";
inline constexpr const char* OLD_EXTERNAL_DIR = "VornManager-backups";
inline constexpr std::size_t KEEP_DAILY = 7;
inline constexpr std::size_t KEEP_CONFLICT = 20;
inline constexpr std::size_t KEEP_UNREADABLE = 10;

// One listed file of `backups`.
struct BackupMeta {
  std::string filename;
  std::string date;  // the name without its trailing ".json"s
  std::uint64_t tasks = 0;
};
// {"filename", "date", "tasks"} in that order.
json to_json(const BackupMeta& meta);

// Names the pruning recognises.
bool is_daily_name(std::string_view name);
bool is_conflict_name(std::string_view name);
bool is_unreadable_name(std::string_view name);

// Elements of the top-level "tasks" array; 0 when it is missing, repeated, not an array, or the
// text is not one valid JSON value.
std::uint64_t count_tasks(std::string_view text);

// Whether copy `a` was made before copy `b`: by the time stamp in the name, then by the number
// of a copy made within the same second ("_2", "_10" counted as numbers).
bool copy_older(std::string_view a, std::string_view b);
// Deletes the oldest (by copy_older) files of one kind beyond the newest `keep`.
void prune_newest(const std::filesystem::path& folder,
                  const std::function<bool(std::string_view)>& rule, std::size_t keep);
// True when today's snapshot was written; false when one exists already.
std::expected<bool, std::string> write_daily_snapshot_in(const std::filesystem::path& root,
                                                         std::string_view json);
// Today's snapshot copied from the tracker file on disk (a split head as it is: the parts it
// names are kept while the copy exists). An error when there is no tracker file.
std::expected<bool, std::string> snapshot_tracker_in(SyncState& state,
                                                     const std::filesystem::path& root);
// The record of one entry of `backups`, its task count from the cache when the file's size
// and modification time are unchanged.
BackupMeta list_backups_in(const std::filesystem::path& entry);

// The day number of the date at the start of an external copy's stamp, "2025-03-01_1405".
std::optional<__int128> stamp_day(std::string_view stamp);
// The characters of a tag that are ASCII letters, digits or "-".
std::string clean_tag(std::string_view tag);

// Page commands.
// Without `json` the snapshot is made from the tracker file on disk.
std::expected<bool, std::string> write_daily_snapshot(SyncState& state,
                                                      std::optional<std::string> json);
std::expected<json, std::string> list_backups();
std::expected<std::string, std::string> read_backup(std::string filename);
// The new name of the moved tracker, or null when there is none.
std::expected<json, std::string> quarantine_tracker_json(std::string stamp);
std::expected<std::string, std::string> write_external_backup(std::string path, std::string json,
                                                              std::int64_t keep_days);
std::vector<std::string> list_external_backups(std::string path);
std::expected<bool, std::string> hub_backup_once(SyncState& state, std::string tag);

}  // namespace storage
