#include "src/media/smartcut.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/files.h"
#include "src/media/derived.h"
#include "src/media/export_driver.h"
#include "src/media/export_graph.h"
#include "src/media/outargs.h"
#include "src/media/probe.h"
#include "src/media/progress.h"
#include "src/media/runner.h"

namespace fs = std::filesystem;

namespace ffmpeg {
namespace {

using json = jsonx::json;

bool one_of(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

}  // namespace

std::optional<std::string> smart_codec_of(const exportrec::ExportSpec& spec) {
  if (spec.alpha || spec.depth == 10 || spec.bitrate) return std::nullopt;
  const std::string_view mode = text::trim_unicode(spec.rate_mode);
  if (!mode.empty() && mode != "quality") return std::nullopt;
  const std::string id = codec_key(spec.codec);
  if (id != "h264" && id != "h264mov") return std::nullopt;
  return "h264";
}

std::optional<SrcInfo> keyframe_info(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return std::nullopt;
  const json* stream = nullptr;
  for (const json& s : *streams)
    if (s.is_object() && json_text(s, "codec_type") == "video") {
      stream = &s;
      break;
    }
  if (!stream) return std::nullopt;
  const double r = parse_rate(json_text(*stream, "r_frame_rate"));
  const double avg = parse_rate(json_text(*stream, "avg_frame_rate"));
  const double start = parse_decimal(json_text(*stream, "start_time")).value_or(0);
  const std::string pix = json_text(*stream, "pix_fmt");
  const std::string space = json_text(*stream, "color_space");
  const std::string range = json_text(*stream, "color_range");

  SrcInfo info;
  info.codec = json_text(*stream, "codec_name");
  info.fps = r;
  info.w = json_size(*stream, "width");
  info.h = json_size(*stream, "height");
  info.cfr = r > 0 && std::fabs(r - avg) < 0.01;
  info.bt709 = pix == "yuv420p" && one_of(space, {"", "bt709", "unknown", "reserved"}) &&
               one_of(range, {"", "tv", "unknown"});
  if (auto packets = doc.find("packets"); packets != doc.end() && packets->is_array())
    info.keys = smartcut::clean_keys(smartcut::pts_times(*packets, start));
  return info;
}

std::optional<SrcInfo> probe_keyframes(const FfmpegTools& tools, const std::string& path,
                                       const CancelFlag& cancel) {
  // A pipe at the path would hold ffprobe for good.
  if (auto file = storage::open_regular(path); !file && file.error() == storage::NOT_A_FILE)
    return std::nullopt;
  auto r = run_watched(
      {tools.ffprobe.string(), "-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
       std::string(MEDIA_DEMUXERS), "-select_streams", "v:0", "-print_format", "json",
       "-show_streams", "-show_entries", "packet=pts_time,flags", file_input(path)},
      cancel);
  if (!r || !r->exit.success()) return std::nullopt;
  json doc = json::parse(r->out, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return keyframe_info(doc);
}

std::expected<double, std::string> smart_render(lib::App& app, FfmpegState& state,
                                                const FfmpegTools& tools,
                                                const exportrec::ExportSpec& spec,
                                                const std::vector<exportrec::ExportClip>& clips,
                                                const std::vector<exportrec::ExportAdjust>& adjust,
                                                const std::string& encoder, const fs::path& output,
                                                const std::string& job) {
  const auto skip = [] { return std::unexpected(std::string(SMART_SKIP)); };
  auto order = plain_cut(spec, clips, adjust.size());
  if (!order) return skip();
  auto family = smart_codec_of(spec);
  if (!family) return skip();
  const fs::path tmp = smartcut::work_folder(output, job);
  // The concat list holds one path a line.
  if (tmp.native().find('\n') != std::string::npos) return skip();

  const CancelFlag flag = job_flag(state, job);
  auto cancelled = [&]() -> std::expected<double, std::string> {
    return std::unexpected(
        emit_done(app, job, std::unexpected(std::string(CANCELLED_TEXT))).error());
  };
  std::map<std::string, SrcInfo> infos;
  for (std::size_t i : *order) {
    const std::string& path = clips[i].path;
    if (infos.contains(path)) continue;
    auto info = probe_keyframes(tools, path, flag);
    if (flag->load()) return cancelled();
    if (info) infos.emplace(path, std::move(*info));
  }
  const smartcut::Plan plan = smartcut::plan(spec, clips, *order, infos, *family);
  if (!plan.copied) return skip();
  std::uint64_t total = 0;
  for (const auto& p : plan.pieces) total += p.nframes;

  // Only a folder of ours is cleared; a link there goes, what it points to stays. Anything else
  // standing at the name makes the folder fail.
  auto clear = [&] {
    std::error_code ec;
    auto st = fs::symlink_status(tmp, ec);
    if (st.type() == fs::file_type::directory)
      fs::remove_all(tmp, ec);
    else if (st.type() == fs::file_type::symlink)
      fs::remove(tmp, ec);
  };
  clear();
  if (int err = storage::create_dir_all(tmp.parent_path()); err != 0)
    return std::unexpected(storage::os_error(err));
  if (::mkdir(tmp.c_str(), 0700) != 0) return std::unexpected(storage::os_error(errno));

  auto result = smartcut::render(plan.pieces, tmp, total, job, app, state, tools, spec, encoder,
                                 std::max(spec.fps, 1.0), clips, adjust, *order, output);
  set_job_stage(job, std::nullopt);
  clear();
  if (result) {
    emit_done(app, job, {});
    return result;
  }
  if (result.error() == CANCELLED_TEXT) return cancelled();
  return result;
}

}  // namespace ffmpeg

namespace smartcut {
namespace {

using exportrec::ExportClip;
using exportrec::ExportSpec;
using ffmpeg::Args;
using json = jsonx::json;

// Negative and not-a-number give 0; values past the range saturate.
std::uint64_t as_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t count_diff(double a, double b) {
  return as_count(a - b);
}

}  // namespace

std::vector<Packet> pts_times(const json& packets, double start) {
  std::vector<Packet> out;
  if (!packets.is_array()) return out;
  for (const json& p : packets) {
    if (!p.is_object()) continue;
    auto pts = p.find("pts_time");
    if (pts == p.end() || !pts->is_string()) continue;
    auto t = ffmpeg::parse_decimal(pts->get_ref<const std::string&>());
    if (!t) continue;
    auto flags = p.find("flags");
    const bool key = flags != p.end() && flags->is_string() &&
                     flags->get_ref<const std::string&>().find('K') != std::string::npos;
    out.push_back({*t - start, key});
  }
  return out;
}

std::vector<double> clean_keys(const std::vector<Packet>& packets) {
  std::vector<double> keys;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].key) continue;
    const double t = packets[i].time;
    bool early = false;
    for (std::size_t j = i + 1; j < packets.size() && !packets[j].key; ++j)
      if (packets[j].time < t - 0.000001) {
        early = true;
        break;
      }
    if (!early) keys.push_back(t);
  }
  // Not-a-number times go last, so the order stays strict weak.
  std::sort(keys.begin(), keys.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  return keys;
}

Plan plan(const ExportSpec& spec, std::span<const ExportClip> clips,
          std::span<const std::size_t> order, const std::map<std::string, ffmpeg::SrcInfo>& infos,
          std::string_view family) {
  const double F = std::max(spec.fps, 1.0);
  const double half = 0.5 / F;
  auto g = [&](double x) { return std::ceil(x * F - 0.000001); };
  Plan out;
  std::uint64_t cursor = 0;
  for (std::size_t i : order) {
    const ExportClip& c = clips[i];
    std::uint64_t pos = as_count(std::round(c.at * F));
    if (pos > cursor)
      out.pieces.push_back({"", 0, pos - cursor, Mode::Gap});
    else
      pos = cursor;
    const std::uint64_t n =
        std::max<std::uint64_t>(as_count(std::round(std::max(c.out - c.in, 1 / F) * F)), 1);

    std::optional<double> k1, k2;
    auto it = infos.find(c.path);
    const ffmpeg::SrcInfo* s = it == infos.end() ? nullptr : &it->second;
    if (s && s->codec == family && s->w == spec.w && s->h == spec.h && s->cfr && s->bt709 &&
        std::fabs(s->fps - spec.fps) < 0.01) {
      for (double k : s->keys)
        if (k >= c.in - half) {
          k1 = k;
          break;
        }
      const double last = c.in + static_cast<double>(n) / F + half;
      for (double k : s->keys)
        if (k <= last) k2 = k;
    }
    if (!k1 || !k2 || !(*k2 - *k1 >= 1.0)) {
      out.pieces.push_back({c.path, c.in, n, Mode::Encode});
    } else {
      const std::uint64_t head = count_diff(g(*k1), g(c.in));
      const std::uint64_t hc = std::min(head, n);
      const std::uint64_t copy = std::min(count_diff(g(*k2), g(*k1)), n - hc);
      const std::uint64_t tail = n - hc - copy;
      if (head > 0) out.pieces.push_back({c.path, c.in, hc, Mode::Encode});
      out.pieces.push_back({c.path, *k1, copy, Mode::Copy});
      if (tail > 0) out.pieces.push_back({c.path, *k2, tail, Mode::Encode});
      out.copied = true;
    }
    cursor = pos + n;
  }
  const std::uint64_t end = as_count(std::round(spec.total * F));
  if (end > cursor) out.pieces.push_back({"", 0, end - cursor, Mode::Gap});
  return out;
}

fs::path work_folder(const fs::path& output, std::string_view job) {
  std::error_code ec;
  const fs::path dir = fs::absolute(output, ec).parent_path();
  return dir / ("_smart-" + files::safe_file_name(job));
}

Args piece_args(const Piece& piece, const ExportSpec& spec, std::string_view encoder,
                const fs::path& path) {
  const std::string n = std::to_string(piece.nframes);
  Args a = {"-hide_banner", "-v", "error"};
  auto append = [&](const Args& more) { a.insert(a.end(), more.begin(), more.end()); };
  if (piece.mode == Mode::Gap) {
    append({"-f", "lavfi", "-i",
            "color=c=" + ffmpeg::hex_color(spec.bg) + ":s=" + std::to_string(spec.w) + "x" +
                std::to_string(spec.h) + ":r=" + ffmpeg::shortest_text(spec.fps)});
  } else {
    append({"-ss", ffmpeg::fixed_text(piece.seek, 6)});
    append(ffmpeg::media_input_args(piece.clip_path));
  }
  if (piece.mode == Mode::Copy) {
    append({"-map", "0:v:0", "-an", "-c:v", "copy", "-frames:v", n, "-bsf:v", "h264_mp4toannexb"});
  } else {
    append({"-map", "0:v:0", "-an", "-frames:v", n, "-vf",
            "format=yuv420p," + ffmpeg::color_params_filter(""), "-fps_mode", "passthrough", "-c:v",
            std::string(encoder)});
    // The export's own encoder arguments, but for the index at the front that MPEG-TS has not.
    Args enc = ffmpeg::encoder_args(spec, encoder, true);
    if (auto m = std::find(enc.begin(), enc.end(), "-movflags"); m != enc.end())
      enc.erase(m, std::min(m + 2, enc.end()));
    append(enc);
    append(ffmpeg::bt709_tag_args());
  }
  append({"-f", "mpegts", "-y", path.string()});
  return a;
}

Args join_args(const fs::path& list, const std::optional<fs::path>& sound, const ExportSpec& spec,
               const fs::path& output) {
  // The list names only our parts; it and they are read through the file protocol alone.
  Args a = {"-hide_banner",
            "-v",
            "error",
            "-f",
            "concat",
            "-safe",
            "0",
            "-protocol_whitelist",
            "file",
            "-format_whitelist",
            "concat,mpegts",
            "-i",
            ffmpeg::file_input(list.string())};
  if (sound) {
    Args in = ffmpeg::media_input_args(sound->string());
    a.insert(a.end(), in.begin(), in.end());
  }
  a.insert(a.end(), {"-map", "0:v:0"});
  if (sound) a.insert(a.end(), {"-map", "1:a:0"});
  a.insert(a.end(),
           {"-c", "copy", "-bsf:v",
            "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1:"
            "video_full_range_flag=0",
            "-t", ffmpeg::fixed_text(std::max(spec.total, 0.04), 4)});
  if (!ffmpeg::is_mov_codec(spec.codec)) a.insert(a.end(), {"-movflags", "+faststart"});
  a.insert(a.end(), {"-y", output.string()});
  return a;
}

std::string concat_list(std::span<const std::pair<fs::path, std::uint64_t>> parts, double fps) {
  std::string out;
  for (const auto& [path, frames] : parts) {
    out += "file '";
    for (char ch : path.native()) {
      if (ch == '\'')
        out += "'\\''";
      else
        out += ch;
    }
    out += "'\nduration ";
    out += ffmpeg::fixed_text(static_cast<double>(frames) / fps, 6);
    out += '\n';
  }
  return out;
}

namespace {

std::unexpected<std::string> check_failed(std::string_view why, const fs::path& output) {
  std::error_code ec;
  fs::remove(output, ec);
  return std::unexpected(text::fill(CHECK_FAILED_TEXT, {why}));
}

// The packets ffprobe counts, "+" allowed in front; 0 for anything else.
std::uint64_t packet_count(std::string_view out) {
  std::string_view v = text::trim_unicode(out);
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

}  // namespace

std::expected<double, std::string> render(
    std::span<const Piece> pieces, const fs::path& tmp, std::uint64_t total, const std::string& job,
    lib::App& app, FfmpegState& state, const ffmpeg::FfmpegTools& tools, const ExportSpec& spec,
    const std::string& encoder, double fps, std::span<const ExportClip> clips,
    std::span<const exportrec::ExportAdjust> adjust, std::span<const std::size_t> order,
    const fs::path& output) {
  using ffmpeg::Attempt;
  using ffmpeg::Stage;
  const double whole = static_cast<double>(std::max<std::uint64_t>(total, 1));
  auto run = [&](Args args, double duration, std::optional<fs::path> out) {
    return ffmpeg::run_with_progress(app, state, tools.ffmpeg, std::move(args), duration, job,
                                     std::move(out), {}, Attempt::Step);
  };

  std::vector<std::pair<fs::path, std::uint64_t>> parts;
  std::uint64_t done = 0, copied = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    char name[32];
    std::snprintf(name, sizeof name, "p%04zu.ts", k);
    const fs::path path = tmp / name;
    ffmpeg::set_job_stage(job, Stage{static_cast<double>(done) / whole * 0.9,
                                     static_cast<double>(done + p.nframes) / whole * 0.9});
    if (auto ran = run(piece_args(p, spec, encoder, path), static_cast<double>(p.nframes) / fps,
                       std::nullopt);
        !ran)
      return std::unexpected(ran.error());
    parts.emplace_back(path, p.nframes);
    done += p.nframes;
    if (p.mode == Mode::Copy) copied += p.nframes;
  }

  ExportSpec sound_spec = spec;
  sound_spec.no_video = true;
  const fs::path mka = tmp / "a.mka";
  auto sound = ffmpeg::export_command(sound_spec, clips, adjust, encoder, mka,
                                      std::vector<std::size_t>(order.begin(), order.end()));
  if (!sound) return std::unexpected(sound.error());
  std::optional<fs::path> sound_file;
  if (!sound->empty()) {
    if (auto checked = ffmpeg::check_graph(*sound); !checked)
      return std::unexpected(checked.error());
    ffmpeg::set_job_stage(job, Stage{0.9, 0.95});
    if (auto ran = run(std::move(*sound), spec.total, std::nullopt); !ran)
      return std::unexpected(ran.error());
    sound_file = mka;
  }

  const fs::path list = tmp / "list.txt";
  if (auto wrote = storage::atomic_write(list, concat_list(parts, fps)); !wrote)
    return std::unexpected(wrote.error());

  ffmpeg::set_job_stage(job, Stage{0.95, 0.99});
  if (auto ran = run(join_args(list, sound_file, spec, output), spec.total, output); !ran) {
    // The runner deletes only a file it made; the driver's work file was there before.
    std::error_code ec;
    fs::remove(output, ec);
    return std::unexpected(ran.error());
  }

  const ffmpeg::CancelFlag flag = ffmpeg::job_flag(state, job);
  auto watched = [&](const Args& argv) -> std::expected<ffmpeg::Watched, std::string> {
    auto r = ffmpeg::run_watched(argv, flag);
    if (!r && r.error() == ffmpeg::CANCELLED_TEXT) {
      std::error_code ec;
      fs::remove(output, ec);
    }
    return r;
  };
  const std::string input = ffmpeg::file_input(output.string());
  auto counted =
      watched({tools.ffprobe.string(), "-v", "error", "-select_streams", "v:0", "-count_packets",
               "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", input});
  if (!counted) {
    if (counted.error() == ffmpeg::CANCELLED_TEXT) return std::unexpected(counted.error());
    return check_failed(counted.error(), output);
  }
  const std::uint64_t count = packet_count(counted->out);
  if (count + 1 < total || count > total + 1)
    return check_failed(
        text::fill(FRAME_COUNT_TEXT, {std::to_string(count), std::to_string(total)}), output);

  for (double j : join_points(pieces, fps)) {
    auto decoded = watched({tools.ffmpeg.string(), "-hide_banner", "-v", "error", "-ss",
                            ffmpeg::fixed_text(std::max(j - 1, 0.0), 3), "-protocol_whitelist",
                            "file", "-i", input, "-t", "2", "-map", "0:v:0", "-f", "null", "-"});
    if (!decoded) {
      if (decoded.error() == ffmpeg::CANCELLED_TEXT) return std::unexpected(decoded.error());
      return check_failed(decoded.error(), output);
    }
    const std::string err = text::to_valid_utf8(decoded->err);
    if (decoded->exit.success() && text::trim_unicode(err).empty()) continue;
    std::string first = err.substr(0, err.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (err.empty()) first = "ошибка";
    return check_failed(text::fill(JOIN_TEXT, {ffmpeg::fixed_text(j, 2), first}), output);
  }
  return static_cast<double>(copied) / fps;
}

std::vector<double> join_points(std::span<const Piece> pieces, double fps) {
  std::vector<double> out;
  std::uint64_t cum = 0;
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    cum += pieces[k].nframes;
    if (pieces[k].mode == Mode::Copy || pieces[k].mode != pieces[k + 1].mode)
      out.push_back(static_cast<double>(cum) / fps);
  }
  return out;
}

}  // namespace smartcut
