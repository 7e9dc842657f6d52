#pragma once
// The page's upload channel, the finishing of uploads and the content digest of files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/files/files.h"
#include "src/shell/ipc.h"
#include "src/shell/json.h"

namespace lib {
class App;
}

namespace upload {

using json = jsonx::json;

inline constexpr const char* NOT_BYTES_TEXT = "кусок пришёл не байтами";
inline constexpr const char* NOT_BEGUN_TEXT = "загрузка не начата";
inline constexpr const char* SHORT_WRITE_TEXT = "failed to write whole buffer";

// "raw" when the call carried a byte body, "json" otherwise: the page picks its upload road.
std::string upload_channel(shell::CallRequest& request);

// media::hash_name of the file's content, streamed through one 1 MiB buffer; errors are the
// system's error text.
std::expected<std::string, std::string> content_hash(const std::filesystem::path& path);

// A JSON array of integers 0..255 as bytes; none for anything else.
std::optional<std::vector<std::uint8_t>> bytes_from_json(const json& value);
// Ends an open upload and gives its part file.
std::expected<std::filesystem::path, std::string> take_upload(const std::string& id);

// Same size, same bytes, both regular files.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);
// Rename, or across volumes a flushed copy under a temporary name renamed into place; the
// source stays when the copy fails.
std::expected<void, std::string> move_file(const std::filesystem::path& source,
                                           const std::filesystem::path& target);
// "name.ext", "name (2).ext", … : the first that does not exist in the folder (nor is `taken`).
std::filesystem::path free_path_in(
    const std::filesystem::path& folder, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& taken = {});
// The n-th of those names: the name itself for n = 1, else "<stem> (<n>).<ext>" ("<stem> (<n>)"
// without an extension; the stem is "file" when the name has none).
std::string numbered_name(const std::string& name, std::uint64_t n);
// Moves `from` onto the first free one of those names in the folder, never replacing an entry:
// one put there meanwhile is passed over. `note` hears each name before it is tried and once it
// is taken. On failure (EXDEV across volumes among them) the error number, `from` left as it was.
std::expected<std::filesystem::path, int> place_at_free_name(
    const std::filesystem::path& from, const std::filesystem::path& folder, const std::string& name,
    const std::function<void(const std::filesystem::path&)>& note = {});
// Told of each path an upload is about to place in a folder the page named (and again once it
// is there), so a watcher of that folder can tell the program's own writes from others'.
using PlacedHook = void (*)(const std::filesystem::path&);
void set_placed_hook(PlacedHook hook);
// Places the temporary file in the folder under the cleaned name; an identical file is reused.
std::expected<std::filesystem::path, std::string> finish_into(
    const std::filesystem::path& folder, const std::filesystem::path& temporary,
    const std::string& name);

// ---- Page commands ----------------------------------------------------------------------------

std::expected<std::string, std::string> upload_begin(lib::App& app);
std::expected<void, std::string> upload_chunk(shell::CallRequest& request);
std::expected<void, std::string> upload_abort(std::string id);
std::expected<files::AttachmentMeta, std::string> upload_finish_attachment(
    lib::App& app, std::string id, std::string object_id, std::string name,
    std::optional<std::uint64_t> size);
std::expected<json, std::string> upload_finish_put(std::string id, std::string dir,
                                                   std::string name,
                                                   std::optional<std::uint64_t> size);
std::expected<std::string, std::string> upload_finish_into(std::string id, std::string dir,
                                                           std::string name);
std::expected<std::string, std::string> upload_finish_media(lib::App& app, std::string id,
                                                            std::string ext);

}  // namespace upload
