#pragma once
// The split form of the tracker (a head `tracker.json` naming write-once parts in `doc`) and the
// mirror folder that holds a copy of the tracker elsewhere.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/sync.h"

namespace syncs {

inline constexpr const char* DOC_DIR = "doc";
inline constexpr const char* OUTSIDE_DIR = "Вне хранилища";
inline constexpr const char* NOTHING_TO_MIRROR = "у этого пути нечего зеркалить";
inline constexpr const char* NO_BACKUP_DIR = "резервная папка не задана";
inline constexpr const char* BACKUP_INSIDE_SOURCE =
    "резервная папка лежит внутри копируемой папки — копия повторяла бы сама себя";
// Copies in `backups` (and hub copies) larger than this protect no parts.
inline constexpr std::uintmax_t MAX_HEAD_COPY = 4u << 20;

// The only protection of `doc`: names that fail are never written, read or deleted.
bool split_part_name_ok(std::string_view name);
// The part names a head's "split" section lists: "areas" values by key, then "docs" elements.
// Absent when the text is not JSON, not an object or has no section of kind "vorn-split".
std::optional<std::vector<std::string>> split_part_names(std::string_view head);

// Stage times in microseconds, or the error text. `staged`, when given, is a pending file in the
// parts' folder that holds the text of the part `staged_name` already (see Staged); it is put in
// place when that part is written, and left to be removed otherwise.
std::expected<std::vector<std::uint64_t>, std::string> split_write_in(
    lib::App& app, SyncState& state, std::string index, std::map<std::string, std::string> parts,
    std::vector<std::string> keep, Staged* staged = nullptr, std::string_view staged_name = {});

// Copies the parts the head names from source `doc` to target `doc`; existing ones are kept.
std::expected<void, std::string> copy_split_parts(std::string_view head,
                                                  const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

// ---- Page commands ----------------------------------------------------------------------------

// The first long part of the body is written to its file while the body is still arriving and
// being decoded.
using SplitBody = lib::BodyReader<lib::body_key<std::string, "index">,
                                  lib::body_key<std::map<std::string, std::string>, "parts">,
                                  lib::body_key<std::vector<std::string>, "keep">>;
std::expected<std::vector<std::uint64_t>, std::string> split_write(lib::App& app,
                                                                   SyncState& state,
                                                                   SplitBody& body);
std::expected<std::map<std::string, std::string>, std::string> split_read(
    std::vector<std::string> names);

std::expected<void, std::string> push_mirror(SyncState& state, std::string folder);
std::expected<void, std::string> pull_mirror(SyncState& state, std::string folder);
json get_mirror_saved_at(std::string folder);
std::expected<json, std::string> backup_mirror(std::string dest_root, std::string src);

}  // namespace syncs
