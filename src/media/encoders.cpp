/*
 * Answers questions about ffmpeg's encoders by reading its "-encoders" listing as text and by
 * trial runs. ffmpeg_status and encoder_rows take the listing from a one-entry cache guarded by a
 * mutex, while av1_software_encoder runs ffmpeg afresh on each call; all three pick out names with
 * encoders_present. The codec and rate-mode functions are fixed tables that start no process.
 * ffmpeg_test_encoder goes further than the listing and encodes a short clip, since a listed
 * encoder may still fail to run on the machine at hand.
 */
#include "src/media/encoders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/platform/process.h"

namespace fs = std::filesystem;

namespace ffmpeg {
namespace {

// The last listing that was read, with the file identity it belongs to. There is a single entry,
// so asking about two ffmpeg files in turn runs the listing each time.
struct Listing {
  fs::path path;
  std::optional<std::pair<long long, long long>> mtime;
  std::string text;
};
std::mutex g_listing_mu;
std::optional<Listing> g_listing;

// Milliseconds, 20 s at the start. Atomic because the limit can be set while another thread reads
// it for a trial run.
std::atomic<long long> g_test_limit_ms{20'000};

// Seconds and nanoseconds together, so a binary replaced twice within one second still counts as
// changed where the file system keeps finer times. None when stat fails.
std::optional<std::pair<long long, long long>> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair<long long, long long>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// None means the run gave no result, which callers keep apart from a listing that names no known
// encoder. The text is made valid UTF-8 because each_word decodes it.
std::optional<std::string> listing_of(const fs::path& ffmpeg) {
  auto r = platform::run_collect(
      {ffmpeg.string(), "-hide_banner", "-encoders"},
      {.out = platform::Stream::Pipe, .err = platform::Stream::Null, .limit = std::nullopt});
  if (!r) return std::nullopt;
  return text::to_valid_utf8(r->out);
}

// Words split at any Unicode white space.
template <class F>
void each_word(std::string_view text, F&& f) {
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    auto step = text::decode_utf8_at(text, i);
    bool space = text::is_unicode_space(step.c);
    if (space && in_word) {
      f(text.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += step.len;
  }
  // A word that runs to the end of the text has no space after it to close it in the loop.
  if (in_word) f(text.substr(start));
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string encoders_cached(const fs::path& ffmpeg) {
  auto mtime = mtime_of(ffmpeg);
  {
    // The lock covers only the lookup and, later, the store, not the ffmpeg run between them. Two
    // first callers may therefore both run the listing, and the later store wins.
    std::lock_guard lock(g_listing_mu);
    if (g_listing && g_listing->path == ffmpeg && g_listing->mtime == mtime) return g_listing->text;
  }
  auto text = listing_of(ffmpeg);
  // A failed run is not stored, so the next call tries again.
  if (!text) return {};
  std::lock_guard lock(g_listing_mu);
  g_listing = Listing{ffmpeg, mtime, *text};
  return *text;
}

std::vector<std::string> encoders_present(std::span<const std::string_view> names,
                                          std::string_view text) {
  std::vector<bool> seen(names.size(), false);
  // Words are compared whole: "libwebp_anim" in the text does not mark "libwebp" as seen. The
  // result follows the order of names, however the text orders or repeats them.
  each_word(text, [&](std::string_view w) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (w == names[i]) seen[i] = true;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (seen[i]) out.emplace_back(names[i]);
  return out;
}

std::vector<std::string> encoder_rows(const fs::path& ffmpeg) {
  return encoders_present(HARDWARE_ENCODERS, encoders_cached(ffmpeg));
}

std::string av1_software_encoder(const fs::path& ffmpeg, std::string_view fallback) {
  auto text = listing_of(ffmpeg);
  if (!text) return std::string(fallback);
  // In order of preference: libsvtav1 comes first in the result when the build lists both.
  static constexpr std::string_view kAv1[] = {"libsvtav1", "libaom-av1"};
  auto found = encoders_present(kAv1, *text);
  return found.empty() ? std::string(fallback) : found.front();
}

// Matches the id without regard to ASCII case, so "HEVC" gives libx265. An id found in no row, the
// empty one included, gives libx264.
std::string software_encoder(std::string_view codec_id) {
  const std::string id = ascii_lower(codec_id);
  struct Row {
    std::initializer_list<std::string_view> ids;
    std::string_view encoder;
  };
  static const Row kRows[] = {
      {{"gif"}, "gif"},
      {{"tiff"}, "tiff"},
      {{"ffv1", "nested"}, "ffv1"},
      {{"webpanim"}, "libwebp_anim"},
      {{"wav", "mp3", "m4a", "flac", "opus"}, "aac"},
      {{"prores", "prores4444"}, "prores_ks"},
      {{"vp9", "webm"}, "libvpx-vp9"},
      {{"av1"}, "libsvtav1"},
      {{"dnxhr"}, "dnxhd"},
      {{"h265mov", "h265", "hevc"}, "libx265"},
  };
  for (const Row& r : kRows)
    for (auto i : r.ids)
      if (id == i) return std::string(r.encoder);
  return "libx264";
}

// "quality" passes for any encoder, even an unknown one, and an unknown mode fails for all. For
// example, h264_qsv takes "cbr" and "vbr" but not "vbr2", and libsvtav1 takes "vbr" but not "cbr".
bool rate_mode_supported(std::string_view encoder, std::string_view mode) {
  const bool x26x = encoder == "libx264" || encoder == "libx265";
  const bool cbr = x26x || ends_with_any(encoder, {"_nvenc", "_qsv", "_amf"});
  if (mode == "quality") return true;
  if (mode == "cbr") return cbr;
  if (mode == "vbr")
    return cbr || encoder == "libsvtav1" || encoder == "libaom-av1" ||
           encoder.ends_with("_videotoolbox");
  if (mode == "vbr2") return x26x || encoder.ends_with("_nvenc");
  return false;
}

std::vector<std::string> pass_args(std::vector<std::string> args, int pass, const fs::path& log) {
  // The list must end in "-y" and the output path; any other list comes back unchanged, without
  // pass options.
  if (args.size() < 2 || args[args.size() - 2] != "-y") return args;
  std::string output = std::move(args.back());
  args.resize(args.size() - 2);
  // ffmpeg applies options to the output that follows them, so these go in before the output is
  // put back. A list ending "-y out.mp4" ends "-pass 2 -passlogfile LOG -y out.mp4" for pass 2.
  for (std::string a : {std::string("-pass"), std::to_string(pass), std::string("-passlogfile"),
                        text::to_valid_utf8(log.string())})
    args.push_back(std::move(a));
  // The first pass is run for its log alone: the sound is left out and the picture goes to the
  // null muxer.
  if (pass == 1) {
    for (const char* a : {"-an", "-f", "null", "-y", "/dev/null"}) args.emplace_back(a);
  } else {
    args.emplace_back("-y");
    args.push_back(std::move(output));
  }
  return args;
}

std::chrono::milliseconds encoder_test_limit() {
  return std::chrono::milliseconds(g_test_limit_ms.load());
}

void set_encoder_test_limit_for_test(std::chrono::milliseconds limit) {
  g_test_limit_ms.store(limit.count());
}

jsonx::json ffmpeg_status(FfmpegState& state) {
  jsonx::json j = jsonx::json::object();
  auto t = tools(state);
  j["available"] = t.has_value();
  if (!t) {
    // The page gets the same keys whether or not the tools were found.
    for (const char* k : {"ffmpeg", "ffprobe", "version", "origin"}) j[k] = nullptr;
    j["encoders"] = jsonx::json::array();
    j["sw"] = jsonx::json::array();
    // Tools that are simply not found are no error for the page, which sees that from "available";
    // other failures carry their text.
    j["error"] = t.error() == NOT_FOUND_TEXT ? jsonx::json(nullptr) : jsonx::json(t.error());
    return j;
  }
  j["ffmpeg"] = text::to_valid_utf8(t->ffmpeg.string());
  j["ffprobe"] = text::to_valid_utf8(t->ffprobe.string());
  j["version"] = t->version;
  j["origin"] = t->origin;
  const std::string listing = encoders_cached(t->ffmpeg);
  j["encoders"] = encoders_present(HARDWARE_ENCODERS, listing);
  j["sw"] = encoders_present(SOFTWARE_ENCODERS, listing);
  j["error"] = nullptr;
  return j;
}

// True or false says whether the encoder worked; an error means the trial could not be made at
// all.
std::expected<bool, std::string> ffmpeg_test_encoder(FfmpegState& state, std::string encoder) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  std::string name(text::trim_unicode(encoder));
  bool sound = !name.empty();
  // The name becomes part of a file name and an argument, so only ASCII letters, digits, "-" and
  // "_" pass. A slash or a dot could otherwise change the path.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      sound = false;
  if (!sound) return std::unexpected(std::string(BAD_ENCODER_TEXT));
  auto dir = temp_dir();
  if (!dir) return std::unexpected(dir.error());
  // A fresh name nobody could have planted; ffmpeg writes over the empty file.
  auto file = storage::create_unique(*dir, "vorn-enc-test-" + name + "-", ".mp4");
  if (!file) return std::unexpected(storage::os_error(file.error()));
  ::close(file->fd);
  // A generated picture, one second at 30 frames per second, so the trial needs no source file.
  std::vector<std::string> argv = {t->ffmpeg.string(),
                                   "-hide_banner",
                                   "-nostdin",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=640x360:rate=30:duration=1",
                                   "-c:v",
                                   name,
                                   "-t",
                                   "1"};
  if (name.size() >= 13 && name.ends_with("_videotoolbox")) {
    argv.push_back("-pix_fmt");
    argv.push_back(name == "hevc_videotoolbox" ? "nv12" : "yuv420p");
  }
  // The output already exists, created empty above, and without "-y" ffmpeg would refuse to
  // overwrite it.
  argv.push_back("-y");
  argv.push_back(text::to_valid_utf8(file->path.string()));
  auto r = platform::run_collect(argv, {.out = platform::Stream::Null,
                                        .err = platform::Stream::Null,
                                        .limit = encoder_test_limit()});
  std::expected<bool, std::string> answer;
  if (!r) {
    answer = std::unexpected(storage::os_error(r.error()));
  } else {
    std::error_code ec;
    auto size = fs::file_size(file->path, ec);
    // The file existed before the run, so its presence proves nothing; it must also have grown
    // past 0 bytes, with a clean exit inside the limit.
    answer = !r->timed_out && r->exit.success() && !ec && size > 0;
  }
  // Removed only after its size has been read, and on the failed run's path as well.
  std::error_code ec;
  fs::remove(file->path, ec);
  return answer;
}

}  // namespace ffmpeg
