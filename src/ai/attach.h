#pragma once
// Chat attachments: every file a message carries read into a record a model can be shown (a
// picture fitted and as base64, a Word, PDF or text file as text, anything unusable as a short
// Russian reason), with the process-wide cache of fitted pictures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/json.h"

namespace llm {

using json = jsonx::json;

inline constexpr std::uint64_t MAX_ATTACHMENT = 16ull << 20;
inline constexpr std::size_t MAX_ATTACHMENT_CHARS = 200'000;
inline constexpr std::uint32_t PICTURE_SIDE = 1024;
inline constexpr std::uint32_t BRIDGE_SHOT_SIDE = 1536;
inline constexpr int PICTURE_QUALITY = 85;
inline constexpr std::uint64_t ATTACH_CACHE_BYTES = 64ull << 20;
// The most "word/document.xml" may unpack to.
inline constexpr std::uint64_t MAX_WORD_PART = 64ull << 20;

// A copy of the messages in which every message object with a non-empty "files" array has
// "loaded": one record for each file, in order. Anything else is copied as it is. Never fails.
json load_attachments(const json& messages);
// One file of a message ({"path", "name", "kind", "bridgeShot"}, each optional) as its record.
// Never fails: every problem becomes a record.
json load_attachment(const json& file);

// A picture's mime type by its first bytes, or the name of a format models are not shown.
struct MimeOf {
  std::string mime;     // "image/png", "image/jpeg", "image/gif" or "image/webp"; empty if refused
  std::string refused;  // "BMP", "TIFF", "PSD", "HEIC", "SVG" or "незнакомый формат"
};
MimeOf mime_of(std::string_view bytes);

// A picture as it goes to the model.
struct Picture {
  std::string mime;
  std::string bytes;
};
// The picture scaled so that its longer side is at most `side`: an opaque one as JPEG, one with
// alpha as PNG. One that is small enough, or cannot be decoded or encoded, comes back as it is.
Picture fit_image(std::string_view mime, std::string_view bytes, std::uint32_t side);
// How many times fit_image has run in this process.
std::uint64_t fits_run();

// The cache of fitted pictures, keyed by path, size, modification time and side.
struct CachedPicture {
  std::string mime;
  std::string b64;
};
std::string attach_cache_key(std::string_view path, std::uint64_t size, std::uint32_t side);
std::optional<CachedPicture> attach_cache_get(std::string_view key);
// An entry of the key already there stays as it is; past ATTACH_CACHE_BYTES of base64 the oldest
// entries go.
void attach_cache_put(std::string key, std::string mime, std::string b64);

}  // namespace llm
