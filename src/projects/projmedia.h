#pragma once
// The media of a project folder ("project.vornd", "media/", "cache/"): finding a media file by
// name, bringing a file into the media folder, whether the folder still holds its document, and
// what the document, the media and the cache take on disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "src/shell/json.h"

namespace project {

using json = jsonx::json;

inline constexpr const char* NO_MEDIA_DIR_TEXT = "media не заводится: ";
inline constexpr const char* NOT_COPIED_TEXT = "файл не копируется: ";

// (bytes, files) of the tree below a folder: folders entered (links to folders only inside
// `within`, the folder itself when empty; each folder once, so a link loop ends), every other
// entry whose own metadata reads adds its own size and one file; what cannot be read is
// skipped; a missing folder gives (0, 0).
struct Usage {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
Usage folder_usage(const std::filesystem::path& dir, const std::filesystem::path& within = {});

// ---- Page commands --------------------------------------------------------------------------

// The path of name in media/, else directly in dir, whichever is a regular file first; null.
json project_find_media(std::string dir, std::string name);
// "media/<name>" for the file brought in (or already lying in the media folder).
std::expected<std::string, std::string> project_media_put(std::string dir, std::string src);
bool project_alive(std::string dir);
// {exists, doc_bytes, media_bytes, media_files, cache_bytes}.
json project_size(std::string dir);

}  // namespace project
