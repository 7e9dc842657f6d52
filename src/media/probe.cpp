/*
 * Asks ffprobe about media files and reduces its JSON to a handful of plain values. A probe first
 * turns away paths that are not regular files, then runs ffprobe under a shared time limit, then
 * hands the parsed document to readers that return defaults for missing or mistyped fields. Those
 * readers are pure functions of the document, so the single-file probe and the pre-export pass
 * over clips share them. The one piece of shared state is the time limit, an atomic because probes
 * run on worker threads.
 */
#include "src/media/probe.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/platform/process.h"

namespace ffmpeg {
namespace {

using json = jsonx::json;

// Reading the headers of a local file takes ffprobe well under a second; a slow disk or a
// network mount gets plenty more.
std::atomic<long long> g_probe_limit_ms{120'000};

// The pointer leads into j and lives only as long as it. A value that is not an object gives null,
// so lookups can be chained without checking each level's type.
const json* member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string text_of(const json& j, std::string_view key) {
  const json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The whole text has to be a number: "12.5" reads as 12.5, while "12.5s", " 12" and an empty text
// give none. from_chars ignores the locale, so the point stays the decimal sign everywhere.
std::optional<double> decimal(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ffprobe writes durations as JSON strings such as "12.480000"; a bare JSON number here counts as
// absent.
std::optional<double> decimal_member(const json& j, std::string_view key) {
  const json* v = member(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return decimal(v->get_ref<const std::string&>());
}

// A negative size or one beyond 32 bits becomes 0, the same as a missing one, instead of wrapping
// to a plausible wrong number. The unsigned case is split off first because is_number_integer is
// true for both kinds.
std::uint32_t size_of(const json& stream, std::string_view key) {
  const json* v = member(stream, key);
  if (!v || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(u) : 0;
  }
  auto i = v->get<std::int64_t>();
  return i >= 0 && i <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(i)
                                                                  : 0;
}

// Cover art in a music file is listed as a video stream with this disposition set to 1; without
// the check a song would pass for a video.
bool attached_picture(const json& stream) {
  const json* d = member(stream, "disposition");
  const json* a = d ? member(*d, "attached_pic") : nullptr;
  return a && a->is_number_integer() && a->get<std::int64_t>() == 1;
}

bool is_video(const json& stream) {
  return text_of(stream, "codec_type") == "video";
}

// Answers a pointer into doc, or null when there is no video stream besides cover art.
const json* first_picture_stream(const json& doc) {
  const json* streams = member(doc, "streams");
  if (!streams || !streams->is_array()) return nullptr;
  for (const json& s : *streams)
    if (is_video(s) && !attached_picture(s)) return &s;
  return nullptr;
}

// Rounds, then saturates: 89.5 gives 90, -89.5 gives -90, and 1e12 gives the largest 32-bit value.
// The limits are tested before the cast because converting an out-of-range double to an integer is
// undefined.
std::int32_t clamp_i32(double v) {
  v = std::round(v);  // halves away from zero
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Side data wins over the older "rotate" tag: with -90 in the side data and "90" in the tag the
// answer is -90. The sign is passed on as found, and 0 means neither place gave a rotation.
std::int32_t rotation_of(const json& stream) {
  if (const json* list = member(stream, "side_data_list"); list && list->is_array()) {
    // Entries of other kinds carry no rotation and are passed over; the first numeric one decides,
    // even when it is 0.
    for (const json& e : *list) {
      const json* r = member(e, "rotation");
      if (!r || !r->is_number()) continue;
      if (r->is_number_integer()) {
        // A huge unsigned value is cut to 32 bits before it becomes a double, and clamp_i32 then
        // cuts it again: 5000000000 ends as 2147483647.
        if (r->is_number_unsigned())
          return clamp_i32(static_cast<double>(std::min<std::uint64_t>(
              r->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max())));
        std::int64_t i = r->get<std::int64_t>();
        i = std::clamp<std::int64_t>(i, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
        return static_cast<std::int32_t>(i);
      }
      return clamp_i32(r->get<double>());
    }
    // An array without a rotation leaves the tag to decide.
  }
  const json* tags = member(stream, "tags");
  const json* rotate = tags ? member(*tags, "rotate") : nullptr;
  // The tag is text and may have spaces around it: " 90 " reads as 90, while an unreadable tag
  // gives 0.
  if (rotate && rotate->is_string()) {
    auto v = decimal(text::trim_unicode(rotate->get_ref<const std::string&>()));
    return v ? clamp_i32(*v) : 0;
  }
  return 0;
}

// Matches by substring, so variants by depth and byte order are covered by one entry:
// "yuva420p10le" through "yuva", "gbrap12le" through "gbrap". "pal8" counts because a palette can
// hold transparent colours.
bool alpha_format(std::string_view pix_fmt) {
  static constexpr std::string_view kAlpha[] = {"rgba",  "bgra", "argb", "abgr", "yuva",
                                                "gbrap", "ya8",  "ya16", "pal8"};
  for (auto a : kAlpha)
    if (pix_fmt.find(a) != std::string_view::npos) return true;
  return false;
}

// from_chars accepts "inf" and "nan", so a duration or rate can be non-finite; JSON has no such
// numbers, hence null.
json finite_or_null(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

}  // namespace

// These keys are the page's view of a probe; a proxy's answer nests the same object under "info",
// so renaming a key affects both commands.
json to_json(const MediaProbe& p) {
  json j = json::object();
  j["duration"] = finite_or_null(p.duration);
  j["width"] = p.width;
  j["height"] = p.height;
  j["fps"] = finite_or_null(p.fps);
  j["has_video"] = p.has_video;
  j["has_audio"] = p.has_audio;
  j["codec"] = p.codec;
  j["alpha"] = p.alpha;
  j["untagged"] = p.untagged;
  j["profile"] = p.profile;
  j["pix_fmt"] = p.pix_fmt;
  j["rotation"] = p.rotation;
  j["vfr"] = p.vfr;
  j["audio_codec"] = p.audio_codec;
  return j;
}

// "30000/1001" gives about 29.97, "25" gives 25, and ffprobe's "0/0" for an unknown rate gives 0
// instead of a division by zero. An unreadable numerator counts as 0 and an unreadable denominator
// as 1; text after a second slash is ignored.
double parse_rate(std::string_view rate) {
  auto slash = rate.find('/');
  double num = decimal(rate.substr(0, slash)).value_or(0);
  double den = 1;
  if (slash != std::string_view::npos) {
    std::string_view rest = rate.substr(slash + 1);
    den = decimal(rest.substr(0, rest.find('/'))).value_or(1);
  }
  if (den == 0) return 0;
  return num / den;
}

// True for YUV video that does not say which matrix it uses. RGB has no such matrix to name, and
// the "yuvj" formats are the full-range ones, so both answer false.
bool is_untagged(const json& doc) {
  const json* s = first_picture_stream(doc);
  if (!s) return false;
  std::string pix = text_of(*s, "pix_fmt");
  if (!pix.starts_with("yuv") || pix.starts_with("yuvj")) return false;
  std::string cs = text_of(*s, "color_space");
  return cs.empty() || cs == "unknown" || cs == "reserved";
}

VideoStreamInfo video_stream_info(const json& doc) {
  const json* s = first_picture_stream(doc);
  if (!s) return {};
  VideoStreamInfo info{size_of(*s, "width"), size_of(*s, "height"), false};
  std::string cs = text_of(*s, "color_space");
  std::string range = text_of(*s, "color_range");
  // The exact format name keeps out 10-bit, 4:2:2 and full-range "yuvj420p" pictures; a missing
  // colour tag is accepted, a different one such as "smpte170m" is not.
  info.plain = text_of(*s, "pix_fmt") == "yuv420p" &&
               (cs == "bt709" || cs.empty() || cs == "unknown" || cs == "reserved") &&
               (range == "tv" || range.empty() || range == "unknown");
  return info;
}

// Goes through the streams once. With several video streams the values of the last one stand,
// cover art aside, while untagged is taken from the first.
MediaProbe parse_probe(const json& doc) {
  MediaProbe p;
  // A missing duration stays 0, which lets a video stream fill it in further down.
  if (const json* format = member(doc, "format"))
    p.duration = decimal_member(*format, "duration").value_or(0);
  p.untagged = is_untagged(doc);
  const json* streams = member(doc, "streams");
  if (!streams || !streams->is_array()) return p;
  for (const json& s : *streams) {
    std::string type = text_of(s, "codec_type");
    if (type == "video") {
      if (attached_picture(s)) continue;
      p.width = size_of(s, "width");
      p.height = size_of(s, "height");
      p.codec = text_of(s, "codec_name");
      p.profile = text_of(s, "profile");
      p.pix_fmt = text_of(s, "pix_fmt");
      p.rotation = rotation_of(s);
      const json* pf = member(s, "pix_fmt");
      p.alpha = pf && pf->is_string() && alpha_format(pf->get_ref<const std::string&>());
      auto rate = [&](std::string_view key) {
        const json* v = member(s, key);
        return parse_rate(v && v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                                              : std::string_view("0/0"));
      };
      double avg = rate("avg_frame_rate");
      double r = rate("r_frame_rate");
      if (avg > 0) {
        p.fps = avg;
        // The gap is measured against r_frame_rate, with 2% allowed: 29.97 against 30 differs by
        // 0.1% and is constant, 24 against 30 differs by 20% and is variable.
        p.vfr = r > 0 && std::fabs(r - avg) / r > 0.02;
      } else {
        // Without an average there is nothing to compare, so the other rate is taken as it is and
        // the stream counts as constant.
        p.fps = r;
        p.vfr = false;
      }
      p.has_video = true;
      if (p.duration == 0) p.duration = decimal_member(s, "duration").value_or(0);
    } else if (type == "audio") {
      p.has_audio = true;
      // The first audio stream that names its codec decides; later ones change nothing.
      if (p.audio_codec.empty()) p.audio_codec = text_of(s, "codec_name");
    }
  }
  return p;
}

std::chrono::milliseconds probe_limit() {
  return std::chrono::milliseconds(g_probe_limit_ms.load());
}

// Affects probes that start afterwards; a running one keeps the limit already copied into its
// options.
void set_probe_limit_for_test(std::chrono::milliseconds limit) {
  g_probe_limit_ms.store(limit.count());
}

std::expected<MediaProbe, std::string> probe(FfmpegState& state, std::string_view path) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  // A pipe at the path (a synced folder can hold one) would keep ffprobe waiting for good. A
  // missing or unreadable file is left to ffprobe, which says so in its own words.
  if (auto file = storage::open_regular(std::string(path));
      !file && file.error() == storage::NOT_A_FILE)
    return std::unexpected("probe: " + storage::os_error(file.error()));
  const std::string input = file_input(path);
  platform::CollectOptions options;
  options.limit = probe_limit();
  // The whitelist stops a playlist-like file from making ffprobe open network addresses named
  // inside it. "-v error" keeps stderr down to the failure text that is searched below.
  auto r = platform::run_collect({t->ffprobe.string(), "-v", "error", "-protocol_whitelist", "file",
                                  "-print_format", "json", "-show_format", "-show_streams", input},
                                 options);
  if (!r) return std::unexpected(storage::os_error(r.error()));
  // Tested before the exit status, since a process stopped at the limit has not succeeded either
  // and would be reported with a misleading reason. The limit is shown in whole seconds: 120000 ms
  // reads as 120.
  if (r->timed_out)
    return std::unexpected("probe: ffprobe не ответил за " +
                           std::to_string(probe_limit().count() / 1000) + " с — остановлен");
  if (!r->exit.success()) {
    std::string err = text::to_valid_utf8(r->err);
    std::string said;
    std::string_view rest = err;
    // Looks for the first line that is not blank and drops the file name in front: "file:/a/b.mp4:
    // Invalid data" becomes "Invalid data".
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::string_view t2 = text::trim_unicode(line);
      if (t2.empty()) continue;
      // ffprobe names the input as it was given: the page's path or its "file:" form.
      for (std::string_view named : {std::string_view(input), path}) {
        if (!named.empty() && t2.starts_with(named)) {
          t2.remove_prefix(named.size());
          while (!t2.empty() && (t2.front() == ':' || t2.front() == ' ')) t2.remove_prefix(1);
          t2 = text::trim_unicode(t2);
          break;
        }
      }
      said = std::string(t2);
      break;
    }
    // Also reached when the line held nothing but the file name.
    if (said.empty()) said = "ffprobe не сказал ничего";
    return std::unexpected("probe: " + said);
  }
  try {
    return parse_probe(json::parse(r->out));
  } catch (const json::parse_error& e) {
    // The line and column of the byte where reading stopped.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i + 1 < e.byte && i < r->out.size(); ++i) {
      if (r->out[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(std::string(e.what()) + " at line " + std::to_string(line) + " column " +
                           std::to_string(column));
  }
}

// Fills the clips in place. Failures are not reported: a source that cannot be read keeps the
// defaults of Facts, and the export goes on to meet the problem itself.
void probe_streams(const std::filesystem::path& ffprobe,
                   std::vector<exportrec::ExportClip>& clips) {
  struct Facts {
    bool untagged = false;
    VideoStreamInfo video;
    bool audio = true;  // unknown counts as sounding: the graph's own run tells
  };
  // Keyed by the path text as given. The returned references stay valid while more paths are
  // added, because map nodes do not move.
  std::map<std::string, Facts> seen;
  auto facts_of = [&](const std::string& path) -> const Facts& {
    if (auto it = seen.find(path); it != seen.end()) return it->second;
    Facts f;
    bool read = false;
    if (auto file = storage::open_regular(path); file || file.error() != storage::NOT_A_FILE) {
      platform::CollectOptions options;
      // The error text is not used here, so it is discarded instead of collected.
      options.err = platform::Stream::Null;
      options.limit = probe_limit();
      auto r =
          platform::run_collect({ffprobe.string(), "-v", "error", "-protocol_whitelist", "file",
                                 "-print_format", "json", "-show_streams", file_input(path)},
                                options);
      if (r && !r->timed_out && r->exit.success()) {
        // With exceptions turned off, broken JSON comes back as a discarded value and is treated
        // like a failed run.
        json doc = json::parse(r->out, nullptr, false);
        if (!doc.is_discarded()) {
          read = true;
          f.untagged = is_untagged(doc);
          f.video = video_stream_info(doc);
          // Silence is assumed only once the document has been read; from here an audio stream has
          // to be found to turn it back on.
          f.audio = false;
          if (const json* streams = member(doc, "streams"); streams && streams->is_array())
            for (const json& st : *streams)
              if (text_of(st, "codec_type") == "audio") f.audio = true;
        }
      }
    }
    if (!read) f = Facts{};
    return seen.emplace(path, f).first->second;
  };
  for (exportrec::ExportClip& c : clips) {
    const bool file_source = !c.gen && !c.still && !c.seq && !text::trim_unicode(c.path).empty();
    if (!file_source) continue;
    const bool video = c.kind == "video";
    const bool sounding = !c.muted && (video || c.kind == "audio");
    // A muted audio clip, or a clip of another kind, needs none of the facts, so no ffprobe is
    // started for it.
    if (!video && !sounding) continue;
    const Facts& f = facts_of(c.path);
    if (video) {
      c.untagged = f.untagged;
      c.src_pass = f.video.plain;
      c.src_w = f.video.width;
      c.src_h = f.video.height;
    }
    // This only ever mutes; a clip the page muted stays so even when its file has sound.
    if (sounding && !f.audio) c.muted = true;
  }
}

std::expected<json, std::string> ffmpeg_probe(FfmpegState& state, std::string path) {
  auto p = probe(state, path);
  if (!p) return std::unexpected(p.error());
  return to_json(*p);
}

}  // namespace ffmpeg
