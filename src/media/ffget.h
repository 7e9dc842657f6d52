#pragma once
// The FFmpeg download: which build is current (the maker's server, else the built-in one), the
// offer to the page, and the fetch: resumable download into a staging folder, digest check, flat
// unpack, a test run, then the staging folder swapped in for the install folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/app.h"
#include "src/media/tools.h"
#include "src/shell/json.h"

namespace ffget {

struct FfmpegTriple {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;  // scales the progress; the download may not pass it
};

std::expected<std::filesystem::path, std::string> ffmpeg_dir();
// No earlier install folder exists on this system.
std::optional<std::filesystem::path> legacy_ffmpeg_dir();
// version.txt of the folder, trimmed; nothing when unreadable or empty.
std::optional<std::string> have_version(const std::filesystem::path& dir);
std::string ask_url();
FfmpegTriple fallback();
// The server's answer read: an object (version, url, sha256, size or bytes) or an array of the
// four; nothing when it is not one of those or url or sha256 is blank.
std::optional<FfmpegTriple> parse_triple(std::string_view body);
// Only a build that can be verified is fetched: an https address and a 64-digit hexadecimal
// SHA-256.
bool downloadable(const FfmpegTriple& triple);
// Never fails: every failure of the question falls back to the built-in triple (the test
// network's catalogue file replaces that one).
FfmpegTriple resolve_triple();
// "ffmpeg:disk", "ffmpeg:denied" or "ffmpeg:io:" + the text.
std::string disk_err(int err);
std::string disk_err_text(int err, std::string_view text);
// Renames, trying again after a refusal or a busy target, up to 12 times, 250 ms apart; the last
// error number, 0 on success.
int rename_retry(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<void, std::string> swap_in(const std::filesystem::path& install,
                                         const std::filesystem::path& staging);

std::expected<std::string, std::string> ffmpeg_fetch_body(lib::App& app, FfmpegState& state);

// Page commands.
std::expected<jsonx::json, std::string> ffmpeg_offer(FfmpegState& state);
std::expected<std::string, std::string> ffmpeg_fetch(lib::App& app, FfmpegState& state);

}  // namespace ffget
