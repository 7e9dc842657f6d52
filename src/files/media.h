#pragma once
// The media pool: content-named files below the storage root, adopted, exported and swept.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/json.h"
#include "src/store/digest.h"
#include "src/store/storage.h"

namespace lib {
class App;
}

namespace media {

// ---- The pool -------------------------------------------------------------------------------

using json = jsonx::json;

inline constexpr const char* BAD_REF_TEXT = "ссылка на медиа недопустима";
inline constexpr const char* NOT_FOUND_TEXT = "файл не найден";
// The largest image web_image_fetch keeps.
inline constexpr std::size_t WEB_IMAGE_MAX = 41'943'040;
inline constexpr const char* GC_REFUSED_TEXT =
    "Сборка отменена: документ не сообщил ни одной ссылки, а файлы на диске есть. Похоже, данные "
    "ещё не загрузились — попробуйте позже.";

using storage::page_path_ok;
// A bare pool file name: not empty, no "/", "\" or "..".
bool valid_pool_name(std::string_view name);
// Leading dots off, full lower case; "bin" when empty or holding a slash.
std::string extension_rule(std::string_view ext);

// <storage root>/files/_media, created on every call.
std::expected<std::filesystem::path, std::string> media_dir(lib::App& app);
// The pool's one naming rule: the content's digest text, ".", the extension by extension_rule.
std::string pool_name(std::string_view digest, std::string_view extension);
// Stores the bytes under "<digest>.<ext>" unless that name is there; gives the name.
std::expected<std::string, std::string> save_media_in(const std::filesystem::path& folder,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::string_view extension);
// Content too large to hold, streamed into the pool: an exclusive temporary file in the folder,
// named by its content once whole (pool_name) and moved there, or dropped when that name already
// holds the content. A writer not kept removes its file, so a cut download leaves nothing.
class PoolWriter {
 public:
  static std::expected<PoolWriter, std::string> open(const std::filesystem::path& folder,
                                                     std::string_view extension);
  PoolWriter(PoolWriter&& o) noexcept;
  PoolWriter& operator=(PoolWriter&&) = delete;
  PoolWriter(const PoolWriter&) = delete;
  ~PoolWriter();
  // The length the content will have: told before the first byte, the digest is taken while the
  // bytes arrive instead of in a second read.
  void expect(std::uint64_t length);
  std::expected<void, std::string> write(std::string_view bytes);
  std::uint64_t written() const { return written_; }
  // Flushed to the disk, then under its pool name: the name.
  std::expected<std::string, std::string> keep();

 private:
  PoolWriter() = default;
  std::expected<void, std::string> flush_buffer();
  void start_writeback();
  void drop();

  std::filesystem::path folder_;
  std::filesystem::path temp_;
  std::string extension_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t on_disk_ = 0;  // handed to the file
  std::uint64_t started_ = 0;  // of that, set going to the disk
  std::optional<std::uint64_t> expected_;
  ContentDigest digest_;
};

// The picture formats told apart by their first bytes.
enum class ImageFormat : std::uint8_t { Jpeg, Png, Gif, Webp, Heic, Avif, Bmp, Tiff, Psd, Svg };
// Whether the bytes begin as a file of the format does; SVG: "<svg" in any case within the first
// 512 bytes. The one reading of picture types from bytes: each caller tries them in its order.
bool image_signature(std::span<const std::uint8_t> bytes, ImageFormat format);
// "image/jpeg", "image/png", "image/gif", "image/webp", "image/heic", "image/avif", "image/bmp"
// or "image/svg+xml", tried in that order.
std::optional<std::string> sniff_image(std::span<const std::uint8_t> bytes);
std::optional<std::filesystem::path> find_file_below(const std::filesystem::path& folder,
                                                     const std::string& name, unsigned depth);
// A hard link, or a whole copy when linking is not possible.
std::expected<void, std::string> link_or_copy(const std::filesystem::path& source,
                                              const std::filesystem::path& target);

struct GcReport {
  std::uint32_t media = 0;
  std::uint32_t proxies = 0;
  std::uint64_t bytes = 0;
  std::uint32_t too_new = 0;
};
void to_json(json& out, const GcReport& report);

std::expected<void, std::string> sweep_dir(const std::filesystem::path& files,
                                           const std::filesystem::path& folder,
                                           const std::set<std::string>& live, std::uint32_t& moved,
                                           GcReport& report);
std::expected<GcReport, std::string> gc_in(lib::App& app,
                                           const std::vector<std::string>& live_media,
                                           const std::vector<std::string>& live_proxies,
                                           bool force);

// ---- Page commands ----------------------------------------------------------------------------

std::expected<std::string, std::string> save_media(lib::App& app, std::string base64_data,
                                                   std::string ext);
std::expected<std::string, std::string> save_media_from_path(lib::App& app, std::string path);
std::expected<std::string, std::string> get_media_path(lib::App& app, std::string relpath);
std::expected<json, std::string> pool_adopt(lib::App& app, std::string root,
                                            std::vector<std::string> names);
std::expected<json, std::string> pool_export(lib::App& app, std::vector<std::string> names,
                                             std::string dir);
std::expected<GcReport, std::string> media_gc(lib::App& app, std::vector<std::string> live_media,
                                              std::vector<std::string> live_proxies,
                                              std::optional<bool> force);
// An image from the web for the page, {data: base64, mime}; nothing is stored.
std::expected<json, std::string> web_image_fetch(std::string url);

}  // namespace media
