#pragma once
// The rendered-view cache: chunk files of each composition under files/_cache of the storage
// root, listed back from their names, kept under a size limit by deleting the least recently
// used ones, and opened to the asset scheme when stored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"

namespace lib {
class App;
}

namespace viewcache {

using json = jsonx::json;

inline constexpr const char* NO_SOURCE_TEXT = "нечего класть в кеш: файла нет";
inline constexpr const char* EMPTY_HASH_TEXT = "пустой отпечаток куска";

struct CacheChunk {
  std::uint32_t index = 0;
  std::string hash;
  std::string path;
  std::uint64_t bytes = 0;
};
void to_json(json& out, const CacheChunk& chunk);

struct CacheFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t last_use_ns = 0;  // the later of access and modification, 0 when unknown
};

// <root>/files/_cache
std::filesystem::path cache_dir(const std::filesystem::path& root);
// The composition's folder under the cache, its name made safe; creates nothing.
std::filesystem::path comp_dir(const std::filesystem::path& root, std::string_view comp);
// Every regular file directly inside each folder directly inside the cache, links not followed.
std::vector<CacheFile> files_in(const std::filesystem::path& root);
// Deletes the least recently used files until the total is at or below the limit (0: none);
// `keep` is never deleted.
void evict_in(const std::filesystem::path& root, std::uint64_t limit,
              const std::filesystem::path& keep = {});
// The page's limit in bytes: truncated, negative or not a number 0, beyond the range the maximum.
std::uint64_t limit_of(std::optional<double> limit_bytes);
// Stores a rendered file as the chunk; the file must lie in the program's own render folder
// (`render_dir`, compared as real paths) and is moved, not copied, where it can be.
std::expected<CacheChunk, std::string> put_in(const std::filesystem::path& root,
                                              const std::filesystem::path& render_dir,
                                              std::string_view comp, std::uint32_t index,
                                              std::string_view hash,
                                              const std::filesystem::path& src,
                                              std::uint64_t limit);
// The composition's chunks by index; empty or unreadable chunk files are deleted on the way.
std::vector<CacheChunk> list_in(const std::filesystem::path& root, std::string_view comp);
bool touch_file(const std::filesystem::path& path);

// ---- Page commands -----------------------------------------------------------------------------

std::expected<CacheChunk, std::string> view_cache_put(std::string comp, std::uint32_t index,
                                                      std::string hash, std::string src,
                                                      std::optional<double> limit_bytes);
std::expected<std::vector<CacheChunk>, std::string> view_cache_list(std::string comp);
std::expected<double, std::string> view_cache_size();
std::expected<double, std::string> view_cache_clear(std::optional<std::string> comp);
bool view_cache_touch(std::string path);

}  // namespace viewcache
