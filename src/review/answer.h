#pragma once
// Received entries and answer documents: the page's view of registry.json's received entries,
// the sent entry a finished version upload stores (its staged files moved out of tmp), and the
// readers of an answer document's media (data URLs) and record arrays.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/review/records.h"
#include "src/review/store.h"

namespace fb {

// Puts "files" into the object: one {name, path, size, sha256, role, item_id, group_id} per
// file, in order, the ids null when absent.
void file_json(json& object, const std::vector<RegFile>& files);

namespace engine {

// Every received entry of registry.json under its key; the registry is read under the engine
// lock, for the engine folder that ENV holds (an empty object before ENV is filled).
json received_view();
json received_view_in(const FbDirs& dirs);

}  // namespace engine

namespace answer {

// The sent entry of a finished version upload: the files staged in tmp moved into
// "<thread>/v<n>/sent" of the files folder ("name (2).ext" and on when a name is taken; a copy
// where the rename fails), the user's own files kept where they are. None for an answer, or
// before the thread and the version id are known; nothing is moved then. A file that cannot be
// moved stays in tmp and out of the entry.
std::optional<SentEntry> sent_files(const FbDirs& dirs, const UpJob& job);

// "data:<mime>;base64,<payload>": the mime in ASCII lower case (it may be empty) and the bytes;
// none for anything else, for bad base64 or missing padding. Blanks around the payload count
// for nothing.
std::optional<std::pair<std::string, std::string>> parse_data_url(std::string_view text);

// The file extension of a media type, without the dot; "bin" for a type not in the table.
std::string ext_for_mime(std::string_view mime);

// 1 to 80 bytes of ASCII letters, digits, "-" and "_": a name that is safe as a file name.
bool is_plain_name(std::string_view text);

// Moves the record's array `key` (numbers, a whole count of groups) into "<key>.json" of the
// folder and leaves {src, n} in its place; an existing regular file there is kept as it is. A
// member of another shape is removed.
void unpack_media(json& record, std::string_view key, const std::filesystem::path& folder,
                  std::size_t group);

}  // namespace answer
}  // namespace fb
