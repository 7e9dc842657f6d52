/*
 * Encodes a video file or a numbered image sequence into a lighter copy under the storage root and
 * reuses that copy while its source looks unchanged. The file name is a digest of the source's
 * identity, so finding a whole file under that name is the cache test. A request probes the
 * source, checks for the file, takes the output lock, checks again and only then encodes. View
 * copies of opaque files try a hardware encoder before libx264; sources with alpha go to VP9.
 * Failed hardware encoders are remembered in a mutex-guarded set for the life of the process.
 */
#include "src/media/proxy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/media/derived.h"
#include "src/media/encoders.h"
#include "src/media/progress.h"
#include "src/media/runner.h"
#include "src/media/sequences.h"
#include "src/store/digest.h"
#include "src/store/storage.h"

namespace fs = std::filesystem;

namespace ffmpeg {
namespace {

using json = jsonx::json;

std::mutex g_hw_mu;
// Pairs of ffmpeg path and encoder name, so switching to another ffmpeg binary gives its encoders
// a new try. Read and written under g_hw_mu.
std::set<std::pair<std::string, std::string>> g_hw_failed;

// Writes the low byte first whatever the machine's own order: 258 becomes 2, 1 and six zeros.
// Another order would change the digests and orphan the proxies already on disk.
void put_u64(media::ContentDigest& d, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  d.update(b);
}

// "auto" lets the scale filter follow the stream's own tag; an untagged stream has none to follow,
// so BT.709 is named outright.
std::string color_matrix_in(bool untagged) {
  return untagged ? "bt709" : "auto";
}

// setparams only labels frames and converts nothing, so it has to come after the scale step that
// does the conversion.
constexpr std::string_view kSetParams =
    "setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv";

}  // namespace

json to_json(const ProxyResult& r) {
  json j = json::object();
  j["path"] = r.path;
  j["cached"] = r.cached;
  j["info"] = to_json(r.info);
  j["encoder"] = r.encoder;
  return j;
}

std::expected<fs::path, std::string> proxy_dir(lib::App&) {
  auto config = storage::read_config();
  if (!config.storage_root) return std::unexpected(std::string(storage::NO_ROOT_TEXT));
  fs::path dir = fs::path(*config.storage_root) / "files" / "_proxies";
  if (int err = storage::create_dir_all(dir); err != 0)
    return std::unexpected(storage::os_error(err));
  return dir;
}

// Hashes the lowercased path, a separator, then size and modification time, so an edited source
// gets a new name and its old proxy is no longer found. When stat fails the name rests on the path
// alone, which is what sequence keys normally rely on.
std::string proxy_name(std::string_view path) {
  media::ContentDigest d;
  const std::string lower = text::to_lower(text::to_valid_utf8(path));
  d.update({reinterpret_cast<const std::uint8_t*>(lower.data()), lower.size()});
  // The byte 0xFF cannot occur in UTF-8, so it marks the end of the path without ambiguity.
  const std::uint8_t ff = 0xFF;
  d.update({&ff, 1});
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) == 0) {
    put_u64(d, static_cast<std::uint64_t>(st.st_size));
    if (st.st_mtim.tv_sec >= 0) put_u64(d, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  }
  return media::digest_text(d.finish());
}

// For "shot_%04d.png" the prefix is "shot_" and the suffix ".png", so "shot_0012.png" is taken and
// "shot_a.png" is not. The digit count is not compared with the pattern: "shot_12.png" is taken as
// well. A pattern without a number, or a folder that cannot be opened, gives an empty list.
std::vector<fs::path> sequence_files(const fs::path& dir, std::string_view pattern) {
  std::vector<fs::path> out;
  auto pct = pattern.find('%');
  if (pct == std::string_view::npos) return out;
  auto d = pattern.find('d', pct);
  if (d == std::string_view::npos) return out;
  const std::string_view prefix = pattern.substr(0, pct);
  const std::string_view suffix = pattern.substr(d + 1);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test demands at least one character for the number and keeps the subtraction
    // below from wrapping when prefix and suffix would overlap.
    if (!text::is_valid_utf8(name) || name.size() <= prefix.size() + suffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    std::string_view mid =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.push_back(it->path());
  }
  // Folder order is unspecified. Sorting by bytes puts zero-padded names in frame order, and the
  // first one is later probed for the whole sequence.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// A fixed key frame distance of 12 with scene cuts ignored keeps seeking cheap: at 24 fps a key
// frame is at most half a second back. "+faststart" moves the index to the front so playback can
// begin before the whole file is read.
void h264_proxy_args(Args& list) {
  for (const char* a :
       {"-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "12", "-sc_threshold", "0",
        "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-c:a", "aac", "-b:a", "128k"})
    list.emplace_back(a);
}

Args proxy_filter(Args inputs, const fs::path& output, bool alpha, bool vfr,
                  std::optional<bool> untagged) {
  Args a = std::move(inputs);
  a.emplace_back("-vf");
  if (!untagged) {
    // Limits the height to 720 without enlarging: 1920x1080 becomes 1280x720 and 640x480 stays.
    // The -2 keeps the aspect ratio with an even width, and the comma is escaped because a bare
    // one would start the next filter.
    a.emplace_back("scale=-2:min(720\\,ih)");
  } else {
    a.push_back("scale=-2:min(720\\,ih):in_color_matrix=" + color_matrix_in(*untagged) +
                ":out_color_matrix=bt709:out_range=tv," + std::string(kSetParams));
  }
  if (vfr)
    for (const char* s : {"-fps_mode", "cfr", "-r", "30"}) a.emplace_back(s);
  // Alpha needs VP9 with yuva420p here. "-auto-alt-ref 0" is required because libvpx does not
  // encode transparency with alternate reference frames, and "-b:v 0" makes the crf value a pure
  // quality target.
  if (alpha) {
    for (const char* s : {"-c:v",    "libvpx-vp9", "-pix_fmt",      "yuva420p", "-crf",      "34",
                          "-b:v",    "0",          "-deadline",     "realtime", "-cpu-used", "8",
                          "-row-mt", "1",          "-auto-alt-ref", "0",        "-g",        "12",
                          "-c:a",    "libopus",    "-b:a",          "128k"})
      a.emplace_back(s);
  } else {
    h264_proxy_args(a);
  }
  if (untagged) {
    Args tags = bt709_tag_args();
    a.insert(a.end(), tags.begin(), tags.end());
  }
  // The output path comes last because ffmpeg applies options to the file named after them; the
  // colour tags have to be in front of it too.
  a.emplace_back("-y");
  a.push_back(text::to_valid_utf8(output.string()));
  return a;
}

Args view_proxy_args(Args inputs, const fs::path& output, const MediaProbe& probe,
                     std::string_view encoder) {
  Args a = std::move(inputs);
  a.emplace_back("-vf");
  // Limits the longer side to 1920 and derives the other: 3840x2160 becomes 1920x1080, 2160x3840
  // becomes 1080x1920, and smaller pictures are not enlarged.
  a.push_back(
      "scale=w=if(gte(iw\\,ih)\\,min(1920\\,iw)\\,-2):h=if(gte(iw\\,ih)\\,-2\\,min(1920\\,ih)):"
      "in_color_matrix=" +
      color_matrix_in(probe.untagged) + ":out_color_matrix=bt709:out_range=tv,format=yuv420p," +
      std::string(kSetParams));
  if (probe.vfr) {
    for (const char* s : {"-fps_mode", "cfr", "-r"}) a.emplace_back(s);
    // A variable-rate source is made constant at its own average, such as 29.970, and at 30 when
    // no rate is known.
    a.push_back(probe.fps > 0 ? fixed_text(probe.fps, 3) : std::string("30"));
  }
  auto add = [&](std::initializer_list<const char*> list) {
    for (const char* s : list) a.emplace_back(s);
  };
  // Each encoder has its own quality scale, so the numbers are not comparable across branches; for
  // VideoToolbox a higher value means better. An unknown name ends at libx264. The key frame
  // distance is 15 in every branch.
  if (encoder == "h264_nvenc")
    add({"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0", "-g", "15",
         "-pix_fmt", "yuv420p"});
  else if (encoder == "h264_qsv")
    add({"-c:v", "h264_qsv", "-global_quality", "23", "-g", "15", "-pix_fmt", "nv12"});
  else if (encoder == "h264_amf")
    add({"-c:v", "h264_amf", "-rc", "cqp", "-qp_i", "23", "-qp_p", "23", "-g", "15", "-pix_fmt",
         "yuv420p"});
  else if (encoder == "h264_videotoolbox")
    add({"-c:v", "h264_videotoolbox", "-realtime", "0", "-q:v", "60", "-g", "15", "-pix_fmt",
         "yuv420p"});
  else
    add({"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-g", "15", "-sc_threshold", "0",
         "-pix_fmt", "yuv420p"});
  add({"-movflags", "+faststart", "-c:a", "aac", "-b:a", "192k"});
  Args tags = bt709_tag_args();
  a.insert(a.end(), tags.begin(), tags.end());
  a.emplace_back("-y");
  a.push_back(text::to_valid_utf8(output.string()));
  return a;
}

// The order of VIEW_HW_ENCODERS is the order of preference. An empty answer means nothing usable
// is left and the caller goes to libx264.
std::string view_hw_encoder(const fs::path& ffmpeg, const std::vector<std::string>& listed) {
  std::lock_guard lock(g_hw_mu);
  for (std::string_view e : VIEW_HW_ENCODERS) {
    if (std::find(listed.begin(), listed.end(), e) == listed.end()) continue;
    if (g_hw_failed.contains({ffmpeg.string(), std::string(e)})) continue;
    return std::string(e);
  }
  return {};
}

void note_hw_failure(const fs::path& ffmpeg, std::string_view encoder) {
  std::lock_guard lock(g_hw_mu);
  g_hw_failed.insert({ffmpeg.string(), std::string(encoder)});
}

void forget_hw_failures_for_test() {
  std::lock_guard lock(g_hw_mu);
  g_hw_failed.clear();
}

// Only the folder is escaped: a percent sign there would be read as part of the frame number
// pattern, while the one in the file pattern has to survive.
std::string sequence_path(const exportrec::SeqSpec& seq) {
  return (fs::path(percent_escaped(seq.dir)) / seq.pattern).string();
}

Args sequence_input(const exportrec::SeqSpec& seq, double rate) {
  Args in = {"-f",
             "image2",
             "-framerate",
             shortest_text(rate),
             "-start_number",
             std::to_string(seq.start)};
  // Works on a copy with an absolute folder; if that cannot be worked out, the folder stays as
  // given.
  exportrec::SeqSpec at = seq;
  std::error_code ec;
  if (auto whole = fs::absolute(fs::path(seq.dir), ec); !ec) at.dir = whole.string();
  const Args file = input_args(sequence_path(at));
  in.insert(in.end(), file.begin(), file.end());
  return in;
}

std::expected<ProxyResult, std::string> make_proxy(lib::App& app, FfmpegState& state,
                                                   const std::string& job, const std::string& path,
                                                   const std::optional<exportrec::SeqSpec>& seq,
                                                   bool view) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  auto dir = proxy_dir(app);
  if (!dir) return std::unexpected(dir.error());

  auto answer = [](const fs::path& out, bool cached, MediaProbe info, std::string encoder) {
    return ProxyResult{text::to_valid_utf8(out.string()), cached, std::move(info),
                       std::move(encoder)};
  };

  std::optional<MediaProbe> source_probe;
  if (!seq && view) {
    // An opaque source is answered inside this branch. One with alpha falls through to the
    // ordinary proxy below, which reuses this probe.
    auto probed = probe(state, path);
    if (!probed) return std::unexpected(probed.error());
    source_probe = *probed;
    if (!probed->alpha) {
      // The "v" keeps the view copy apart from the small proxy of the same source, which shares
      // the digest.
      const fs::path out = *dir / (proxy_name(path) + "v.mp4");
      if (whole_file(out)) return answer(out, true, *probed, "");
      auto held = lock_output(out);
      // Another worker may have finished the same file while this one waited for the lock; without
      // the second look it would be encoded twice.
      if (whole_file(out)) return answer(out, true, *probed, "");
      const Args inputs = input_args(path);
      auto encode = [&](const std::string& encoder, Attempt attempt) {
        return encode_to(
            app, state, t->ffmpeg,
            [&](const fs::path& part) { return view_proxy_args(inputs, part, *probed, encoder); },
            probed->duration, job, out, Flush::No, attempt);
      };
      if (std::string hw = view_hw_encoder(t->ffmpeg, encoder_rows(t->ffmpeg)); !hw.empty()) {
        // The page hears of a failed hardware attempt only through the encode that follows it.
        auto ran = encode(hw, Attempt::Trial);
        if (ran) return answer(out, false, *probed, hw);
        // A cancelled run says nothing about the hardware, so it must neither be noted as a
        // failure nor be followed by a software encode.
        if (ran.error() == CANCELLED_TEXT) return std::unexpected(ran.error());
        note_hw_failure(t->ffmpeg, hw);
      }
      auto ran = encode("libx264", Attempt::Final);
      if (!ran) return std::unexpected(ran.error());
      return answer(out, false, *probed, "libx264");
    }
  }

  MediaProbe info;
  std::string name;
  Args inputs;
  if (!seq) {
    // A view request for a source with alpha has probed it already.
    if (!source_probe) {
      auto probed = probe(state, path);
      if (!probed) return std::unexpected(probed.error());
      source_probe = *probed;
    }
    info = *source_probe;
    name = proxy_name(path);
    inputs = input_args(path);
  } else {
    const double rate = seq->fps > 0 ? seq->fps : 25;
    const auto frames = sequence_files(seq->dir, seq->pattern);
    // 50 frames at 25 fps make 2 seconds. An empty folder gives 0, for which ratio_of has no
    // position to show.
    info.duration = static_cast<double>(frames.size()) / rate;
    info.fps = rate;
    info.has_video = true;
    if (!frames.empty())
      if (auto first = probe(state, frames.front().string())) {
        info.codec = first->codec;
        info.width = first->width;
        info.height = first->height;
        info.alpha = first->alpha;
      }
    // Frame count and rate are part of the key, as in "shot_%04d.png#50@25", so added frames or
    // another rate lead to a new proxy.
    const fs::path key = fs::path(seq->dir) / (seq->pattern + "#" + std::to_string(frames.size()) +
                                               "@" + shortest_text(rate));
    name = proxy_name(key.string());
    inputs = sequence_input(*seq, rate);
  }
  const fs::path out = *dir / (name + (info.alpha ? ".webm" : ".mp4"));
  if (whole_file(out)) return answer(out, true, info, "");
  auto held = lock_output(out);
  if (whole_file(out)) return answer(out, true, info, "");
  auto ran = encode_to(
      app, state, t->ffmpeg,
      [&](const fs::path& part) {
        return proxy_filter(inputs, part, info.alpha, info.vfr, info.untagged);
      },
      info.duration, job, out);
  if (!ran) return std::unexpected(ran.error());
  // The encoder is named only for a freshly made view copy; cached answers and ordinary proxies
  // leave it empty.
  return answer(out, false, info, "");
}

std::expected<json, std::string> ffmpeg_make_proxy(lib::App& app, FfmpegState& state,
                                                   std::string job, std::string path,
                                                   std::optional<exportrec::SeqSpec> seq,
                                                   std::optional<bool> view) {
  auto r = make_proxy(app, state, job, path, seq, view.value_or(false));
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

}  // namespace ffmpeg
