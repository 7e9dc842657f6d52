/*
 * Renders a montage by building ffmpeg argument lists and running them under one cancel flag per
 * job. A page request passes from ffmpeg_export through export_to_dir, which counts it and finds
 * the folder, to render_export, which does the work. Still-image codecs are written into a work
 * folder that is renamed into place; everything else goes through Target, with a smart cut, the
 * named hardware encoder and the software encoder tried in that order. Full renders share
 * two_pass, which splits a run in two when the rate mode needs it. The output lock is taken before
 * work folders are touched and is held until render_export returns.
 */
#include "src/media/export_driver.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/files.h"
#include "src/media/derived.h"
#include "src/media/encoders.h"
#include "src/media/export_graph.h"
#include "src/media/probe.h"
#include "src/media/progress.h"
#include "src/media/sequences.h"
#include "src/media/smartcut.h"
#include "src/net/netlog.h"
#include "src/store/storage.h"

namespace fs = std::filesystem;

namespace ffmpeg {

using exportrec::ExportAdjust;
using exportrec::ExportClip;
using exportrec::ExportSpec;
using exportrec::LoudStats;
using Result = std::expected<ExportResult, std::string>;

// export_to_dir moves this count through CountedExport; a direct call to render_export leaves it
// alone.
std::atomic<std::int64_t> USER_EXPORTS{0};

namespace {

using jsonx::json;

// Counted for the whole call, whichever way it ends.
struct CountedExport {
  CountedExport() { USER_EXPORTS.fetch_add(1); }
  ~CountedExport() { USER_EXPORTS.fetch_sub(1); }
  CountedExport(const CountedExport&) = delete;
  CountedExport& operator=(const CountedExport&) = delete;
};

// The encoder entry of one attempt, cleared however the attempt ends.
struct EncoderEntry {
  EncoderEntry(const std::string& job, const std::string& encoder) : job(job) {
    set_job_encoder(job, encoder);
  }
  ~EncoderEntry() { set_job_encoder(job, std::nullopt); }
  // A reference, so the job name must outlive the entry. In render_export it is the caller's
  // string, which lasts for the whole call.
  const std::string& job;
};

// False for NaN, so in plain_cut a NaN setting counts as a change and rules the plain cut out.
bool near(double a, double b) {
  return std::fabs(a - b) < 1e-6;
}

std::unexpected<std::string> bad_spec(std::string_view key) {
  return std::unexpected(text::fill(BAD_SPEC_TEXT, {key}));
}

// What the graph builder could only turn into a graph ffmpeg refuses, or a run that never ends.
std::expected<void, std::string> check_spec(const ExportSpec& s) {
  if (s.w == 0) return bad_spec("w");
  if (s.h == 0) return bad_spec("h");
  // The negated comparison catches NaN as well as 0 and negative rates; isfinite then stops
  // infinity.
  if (!(s.fps > 0) || !std::isfinite(s.fps)) return bad_spec("fps");
  // Only finiteness is asked of the total; 0 and negative values pass this check.
  if (!std::isfinite(s.total)) return bad_spec("total");
  return {};
}

// A private folder beside `final_dir` for a sequence being written.
std::expected<fs::path, std::string> work_folder(const fs::path& final_dir) {
  // The folder sits in the same parent as the target so that a later rename stays on one file
  // system. For "clip" the name is like ".clip.part.a1B2c3"; the parent must already exist.
  std::string pattern =
      (final_dir.parent_path() / ("." + final_dir.filename().string() + ".part.XXXXXX")).string();
  // mkdtemp writes the chosen letters into pattern itself, which is why pattern is the path
  // returned.
  if (!::mkdtemp(pattern.data())) return std::unexpected(storage::os_error(errno));
  return fs::path(pattern);
}

// Work folders of this place that a killed run left; the caller holds lock_output(final_dir).
void drop_stale_work_folders(const fs::path& final_dir) {
  const std::string prefix = "." + final_dir.filename().string() + ".part.";
  std::error_code ec;
  for (fs::directory_iterator it(final_dir.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    // Six is the number of letters mkdtemp fills in: ".clip.part.a1B2c3" matches and
    // ".clip.part.old" stays. symlink_status does not follow links, so a link with a matching name
    // is left alone.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
        it->symlink_status(kind).type() == fs::file_type::directory) {
      std::error_code gone;
      fs::remove_all(it->path(), gone);
    }
  }
}

// Puts the finished work folder at `final_dir`; an earlier sequence there goes only after the
// new one stands.
std::expected<void, std::string> replace_folder(const fs::path& work, const fs::path& final_dir) {
  std::error_code ec;
  std::optional<fs::path> old;
  // symlink_status looks at the entry itself, so even a link that leads nowhere is moved aside
  // first.
  if (fs::symlink_status(final_dir, ec).type() != fs::file_type::not_found) {
    // work_folder serves here only to find an unused name. The empty folder is removed again
    // because a plain file standing at final_dir could not be renamed onto a folder.
    auto aside = work_folder(final_dir);
    if (!aside) return std::unexpected(aside.error());
    fs::remove(*aside, ec);
    if (::rename(final_dir.c_str(), aside->c_str()) != 0)
      return std::unexpected(storage::os_error(errno));
    old = *aside;
  }
  if (::rename(work.c_str(), final_dir.c_str()) != 0) {
    // errno is saved first, as the rename that puts the earlier sequence back may overwrite it.
    const int err = errno;
    if (old) ::rename(old->c_str(), final_dir.c_str());
    return std::unexpected(storage::os_error(err));
  }
  // A failure to delete does not fail the export, since the new sequence is already in place. An
  // old folder left here carries the work-folder name, so drop_stale_work_folders takes it at the
  // next export to this place.
  if (old) fs::remove_all(*old, ec);
  return {};
}

std::string answer_path(const fs::path& p) {
  return text::to_valid_utf8(p.string());
}

// The loudness measurement: the export's sound alone through loudnorm printing its figures, to
// nowhere. None when the graph has no loudnorm output or the report cannot be read; "cancelled"
// when the job's flag ended it.
std::expected<std::optional<LoudStats>, std::string> measure_loudness(
    FfmpegState& state, const fs::path& ffmpeg, const ExportSpec& spec,
    const std::vector<ExportClip>& clips, const CancelFlag& flag) {
  // Works on a copy: the video is dropped, and loud is cleared so that the graph is built without
  // earlier figures. The caller's spec stays as it was.
  ExportSpec m = spec;
  m.codec = "h264mov";
  m.audio_codec = "pcm16";
  m.loud.reset();
  m.no_video = true;
  auto args = export_command(m, clips, {}, "libx264", "loud.wav", std::nullopt);
  if (!args) return std::unexpected(args.error());
  auto graph = std::find(args->begin(), args->end(), "-filter_complex");
  if (graph == args->end() || graph + 1 == args->end() || args->size() < 2) return std::nullopt;
  if (auto ok = check_graph(*args); !ok) return std::unexpected(ok.error());
  std::string& g = *(graph + 1);
  static constexpr std::string_view kFrom = ":LRA=11[", kTo = ":LRA=11:print_format=json[";
  // Turns each ":LRA=11[" into ":LRA=11:print_format=json[". The search goes on after the inserted
  // text, so a replaced spot is not visited again.
  for (auto at = g.find(kFrom); at != std::string::npos; at = g.find(kFrom, at + kTo.size()))
    g.replace(at, kFrom.size(), kTo);
  // Drops the last two arguments, the old output's end of the list; the null output is added below
  // in their place.
  args->resize(args->size() - 2);
  // loudnorm measures at its own rate inside the graph; bringing its output back to the
  // export's rate for a sink that drops it would only cost time.
  const auto first_output = static_cast<std::ptrdiff_t>(graph - args->begin()) + 2;
  for (auto at = args->begin() + first_output; at != args->end();) {
    if ((*at == "-ar" || *at == "-ac") && at + 1 != args->end())
      at = args->erase(at, at + 2);
    else
      ++at;
  }
  args->insert(args->end(), {"-f", "null", "-"});
  GraphFile file(*args, state);
  std::vector<std::string> argv{ffmpeg.string()};
  argv.insert(argv.end(), args->begin(), args->end());
  auto ran = run_watched(argv, flag);
  // Only a cancel stops the export. Any other failed measurement returns none, and the export goes
  // on without measured figures.
  if (!ran) {
    if (ran.error() == CANCELLED_TEXT) return std::unexpected(ran.error());
    return std::nullopt;
  }
  return loudness_report(text::to_valid_utf8(ran->err));
}

// Work files beside the target: each attempt writes its own and only a whole one replaces the
// target, so a failed export keeps what stood there.
struct Target {
  fs::path final_path;
  std::expected<void, std::string> attempt(
      const std::function<std::expected<void, std::string>(const fs::path& part,
                                                           const Finish& finish)>& run) const {
    auto part = begin_part(final_path);
    if (!part) return std::unexpected(part.error());
    // run must call finish, or hand it to the runner, before it reports success; otherwise the
    // target is never replaced. It refers to this call's part, so it must not be kept after
    // attempt returns.
    const Finish finish = [&]() -> std::expected<void, std::string> {
      if (!whole_file(*part)) return std::unexpected(std::string(FAILED_TEXT));
      return finish_part(*part, final_path, Flush::Yes);
    };
    auto ran = run(*part, finish);
    // A failed attempt removes its own work file, so the next attempt starts with a new one.
    if (!ran) drop_part(*part);
    return ran;
  }
};

}  // namespace

// flag_ is made from the member job_, since the parameter has been moved from by then. This relies
// on job_ being declared before flag_.
HeldJob::HeldJob(FfmpegState& state, std::string job)
    : state_(state), job_(std::move(job)), flag_(state.hold_job(job_)) {}

HeldJob::~HeldJob() {
  state_.release_job(job_);
}

CancelFlag job_flag(FfmpegState& state, const std::string& job) {
  if (auto held = state.held_flag(job)) return held;
  return std::make_shared<std::atomic<bool>>(false);
}

json to_json(const ExportResult& r) {
  json j = json::object();
  j["path"] = r.path;
  j["fell_back"] = r.fell_back;
  j["encoder"] = r.encoder;
  j["smart"] = std::isfinite(r.smart) ? json(r.smart) : json(nullptr);
  j["smart_note"] = r.smart_note;
  return j;
}

// The whole trimmed string has to be a number: "-23.5" passes, while "-23.5 LUFS" and "+1.5" do
// not. "-inf" is accepted here and turned away later by loudness_report.
std::optional<double> json_number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  std::string_view t = text::trim_unicode(s);
  double out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return out;
}

std::optional<LoudStats> loudness_report(std::string_view err) {
  // The report is a flat object printed near the end, so searching back for "{" skips braces in
  // earlier messages, and the first "}" after it closes the block.
  const auto open = err.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = err.find('}', open);
  if (close == std::string_view::npos) return std::nullopt;
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next line
  // turns into none.
  json doc = json::parse(err.substr(open, close - open + 1), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto value = [&](const char* key) -> std::optional<double> {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    auto n = json_number(*it);
    // loudnorm prints "-inf" for silent sound; such a figure makes the whole report none.
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
  };
  auto i = value("input_i"), tp = value("input_tp"), lra = value("input_lra"),
       thresh = value("input_thresh"), offset = value("target_offset");
  if (!i || !tp || !lra || !thresh || !offset) return std::nullopt;
  return LoudStats{*i, *tp, *lra, *thresh, *offset};
}

Args clone_args(const Args& args) {
  return Args(args.begin(), args.end());
}

// The part before the last dot may be empty: ".mp4" gives "", which render_export refuses.
// "clip.v2.jpeg" gives "clip.v2", as only the last extension is cut.
std::string sequence_stem(std::string_view safe) {
  const auto dot = safe.rfind('.');
  if (dot != std::string_view::npos && safe.size() - dot - 1 <= 5)
    return std::string(safe.substr(0, dot));
  return std::string(safe);
}

std::optional<std::vector<std::size_t>> plain_cut(const ExportSpec& spec,
                                                  const std::vector<ExportClip>& clips,
                                                  std::size_t adjust_count) {
  if (adjust_count > 0 || spec.alpha || still_ext(spec.codec) || is_nested(spec.codec) ||
      clips.empty())
    return std::nullopt;
  std::vector<std::size_t> list;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const ExportClip& c = clips[i];
    // Sound clips neither enter the list nor rule out a plain cut; any other kind besides video
    // does.
    if (c.kind == "audio") continue;
    if (c.kind != "video") return std::nullopt;
    const bool flags =
        c.still || c.freeze || c.reverse || c.fblend || c.matte_only || c.flip_h || c.flip_v;
    const bool parts = c.gen || c.seq || c.matte || c.trkmat || (c.blend && !c.blend->empty());
    const bool texts = !c.fx.empty() || !c.fx_pre.empty() || !c.ramp.empty() || !c.remap.empty() ||
                       !c.imgs.empty() || !c.fx_segs.empty() || !c.matte_segs.empty();
    const bool keys = c.kf && (!c.kf->x.empty() || !c.kf->y.empty() || !c.kf->scale.empty() ||
                               !c.kf->scaleY.empty() || !c.kf->rot.empty() ||
                               !c.kf->volume.empty() || !c.kf->opacity.empty());
    const bool moved = !near(c.speed, 1) || !near(c.opacity, 1) || !near(c.scale, 1) ||
                       (c.scale_y && !near(*c.scale_y, 1)) || !near(c.x, 0) || !near(c.y, 0) ||
                       !near(c.rot, 0) || !near(c.fade_in, 0) || !near(c.fade_out, 0) ||
                       !near(c.lin_in, 0) || !near(c.lin_out, 0);
    if (flags || parts || texts || keys || moved || c.room != 0 || c.src_room != 0)
      return std::nullopt;
    list.push_back(i);
  }
  if (list.empty()) return std::nullopt;
  // Sorted by start time because the overlap check below compares each clip with the end of the
  // one before it. Clips with equal starts keep their order.
  std::stable_sort(list.begin(), list.end(),
                   [&](std::size_t a, std::size_t b) { return clips[a].at < clips[b].at; });
  // Half a frame of tolerance for rounded times: 0.02 s at 25 fps. The lower bound of 1 fps keeps
  // it at 0.5 s or less and avoids dividing by 0.
  const double half = 0.5 / std::max(spec.fps, 1.0);
  double end = 0;
  for (std::size_t i : list) {
    const ExportClip& c = clips[i];
    // Overlaps are refused but gaps are not. At 25 fps with an end of 2.0, a clip at 1.985 passes
    // and one at 1.97 does not.
    if (c.at < end - half || c.at < -half) return std::nullopt;
    // Speed is known to be 1 here, so the source length is also the length on the timeline.
    end = c.at + (c.out - c.in);
  }
  return list;
}

std::expected<void, std::string> two_pass(lib::App& app, FfmpegState& state, const fs::path& ffmpeg,
                                          Args args, std::string_view encoder,
                                          const ExportSpec& spec, const std::string& job,
                                          std::optional<fs::path> output, const Finish& finish,
                                          Attempt attempt) {
  // Without a bit rate, or with any other encoder, "vbr2" falls through to a single run.
  const bool two =
      spec.rate_mode == "vbr2" && spec.bitrate && (encoder == "libx264" || encoder == "libx265");
  if (!two)
    return run_with_progress(app, state, ffmpeg, std::move(args), spec.total, job,
                             std::move(output), finish, attempt);
  // A folder of this run's own holds its pass logs: another job's logs, whatever its name, are
  // never touched by the clean-up.
  auto dir = temp_dir();
  if (!dir) return std::unexpected(dir.error());
  auto logs = work_folder(*dir / ("vorn-2pass-" + files::safe_file_name(job)));
  if (!logs) return std::unexpected(logs.error());
  const fs::path prefix = *logs / "pass";
  // Each pass reports its progress within half of the bar: a first pass that is 50% done shows as
  // 25% overall.
  set_job_stage(job, Stage{0, 0.5});
  // The first pass gets a copy of the arguments because the second needs them too. It has no
  // output and no finish, since it leaves only its log behind.
  auto ran = run_with_progress(app, state, ffmpeg, pass_args(clone_args(args), 1, prefix),
                               spec.total, job, std::nullopt);
  if (ran) {
    set_job_stage(job, Stage{0.5, 1});
    ran = run_with_progress(app, state, ffmpeg, pass_args(std::move(args), 2, prefix), spec.total,
                            job, std::move(output), finish, attempt);
  }
  // Reached whether the passes succeeded or failed, so neither the stage nor the log folder
  // outlives the run.
  set_job_stage(job, std::nullopt);
  std::error_code ec;
  fs::remove_all(*logs, ec);
  return ran;
}

Result render_export(lib::App& app, FfmpegState& state, const std::string& job, ExportSpec spec,
                     std::vector<ExportClip> clips, std::vector<ExportAdjust> adjust,
                     const fs::path& out_dir) {
  // Held before any other step, so a cancel that arrives during probing or measuring is still seen
  // by the later runs.
  HeldJob held(state, job);
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  if (clips.empty()) return std::unexpected(std::string(NO_CLIPS_TEXT));
  if (auto ok = check_spec(spec); !ok) return std::unexpected(ok.error());
  if (auto ok = exportrec::check_request(clips, adjust); !ok) return std::unexpected(ok.error());

  const std::string safe = files::safe_file_name(spec.name);
  const std::optional<std::string> ext = still_ext(spec.codec);
  std::string stem;
  if (ext) {
    stem = sequence_stem(safe);
    if (stem.empty()) return std::unexpected(std::string(EMPTY_NAME_TEXT));
  }
  if (int err = storage::create_dir_all(out_dir); err != 0)
    return std::unexpected(storage::os_error(err));

  // Done before the measurement and before any command is built, as both work from these clips.
  probe_streams(t->ffprobe, clips);

  // A negative loudness is a target to reach, and figures that came with the spec are used as they
  // are. An unreadable report leaves spec.loud empty and the export continues.
  if (spec.loudness < 0 && !spec.loud) {
    auto loud = measure_loudness(state, t->ffmpeg, spec, clips, held.flag());
    if (!loud) return std::unexpected(loud.error());
    spec.loud = *loud;
  }

  std::string sw = software_encoder(spec.codec);
  // The table's AV1 answer is only a fallback: a build that lists libaom-av1 but not libsvtav1
  // gets libaom-av1.
  if (text::same_ascii_nocase(spec.codec, "av1")) sw = av1_software_encoder(t->ffmpeg, sw);

  // Every attempt checks its list as ffmpeg would link it before anything starts.
  auto command = [&](const std::string& encoder,
                     const fs::path& output) -> std::expected<Args, std::string> {
    auto args =
        export_command(spec, clips, adjust, encoder, output, plain_cut(spec, clips, adjust.size()));
    if (!args) return args;
    if (args->empty()) return std::unexpected(std::string(NO_SOUND_TEXT));
    if (auto ok = check_graph(*args); !ok) return std::unexpected(ok.error());
    return args;
  };
  auto cancelled = [] { return std::unexpected(std::string(CANCELLED_TEXT)); };

  if (ext) {
    const fs::path final_dir = out_dir / stem;
    // The lock must come before the clean-up, which would otherwise delete the work folder of
    // another export still writing to the same place.
    OutputLock lock = lock_output(final_dir);
    drop_stale_work_folders(final_dir);
    auto work = work_folder(final_dir);
    if (!work) return std::unexpected(work.error());
    // The image muxer reads its whole output path as a pattern.
    const fs::path output =
        percent_escaped(work->string()) + "/" + percent_escaped(stem) + "_%05d." + *ext;
    std::expected<void, std::string> ran;
    {
      EncoderEntry entry(job, sw);
      auto args = command(sw, output);
      ran = args ? two_pass(app, state, t->ffmpeg, std::move(*args), sw, spec, job, std::nullopt)
                 : std::expected<void, std::string>(std::unexpected(args.error()));
    }
    if (ran) ran = replace_folder(*work, final_dir);
    // Covers a failed render and a failed swap alike, so the work folder is removed in both cases.
    if (!ran) {
      std::error_code ec;
      fs::remove_all(*work, ec);
      return std::unexpected(ran.error());
    }
    return ExportResult{answer_path(final_dir), false, "", 0, ""};
  }

  const Target target{out_dir / safe};
  OutputLock lock = lock_output(target.final_path);
  std::optional<std::string> hw;
  // A name made only of white space counts as no hardware encoder.
  if (spec.hw && !text::trim_unicode(*spec.hw).empty())
    hw = std::string(text::trim_unicode(*spec.hw));
  std::string note;

  // A 0 in either output dimension means no resizing: with a 1920x1080 spec, out_w 0 passes, while
  // 1280x720 rules the smart cut out.
  const bool same_size =
      spec.out_w == 0 || spec.out_h == 0 || (spec.out_w == spec.w && spec.out_h == spec.h);
  if (spec.smart && same_size && can_plain_cut(spec)) {
    if (held.cancelled()) return cancelled();
    const std::string enc = hw.value_or(sw);
    double copied = 0;
    std::expected<void, std::string> ran;
    {
      EncoderEntry entry(job, enc);
      ran = target.attempt([&](const fs::path& part, const Finish& finish) {
        auto smart = smart_render(app, state, *t, spec, clips, adjust, enc, part, job);
        if (!smart) return std::expected<void, std::string>(std::unexpected(smart.error()));
        copied = *smart;
        return finish();
      });
    }
    if (ran) return ExportResult{answer_path(target.final_path), false, enc, copied, ""};
    // A cancel ends the export here; otherwise the full render would start after the user had
    // stopped it.
    if (ran.error() == CANCELLED_TEXT) return cancelled();
    // A skip is an ordinary answer and leaves no trace. Another error is logged and travels as
    // smart_note with whichever full render then succeeds.
    if (ran.error() != SMART_SKIP_TEXT) {
      note = ran.error();
      net::log_line(std::string(SMART_FAILED_LOG) + note);
    }
  }

  // Builds the command inside the attempt because the output path is that attempt's own work file.
  auto full = [&](const std::string& encoder, Attempt attempt) {
    EncoderEntry entry(job, encoder);
    return target.attempt([&](const fs::path& part, const Finish& finish) {
      auto args = command(encoder, part);
      if (!args) return std::expected<void, std::string>(std::unexpected(args.error()));
      return two_pass(app, state, t->ffmpeg, std::move(*args), encoder, spec, job, part, finish,
                      attempt);
    });
  };

  if (hw) {
    if (held.cancelled()) return cancelled();
    auto ran = full(*hw, Attempt::Trial);
    if (ran) return ExportResult{answer_path(target.final_path), false, *hw, 0, note};
    // The flag is checked as well as the text, since a run stopped by a cancel may report another
    // error. Without this the software render would start after a cancel.
    if (ran.error() == CANCELLED_TEXT || held.cancelled()) return cancelled();
  }
  auto ran = full(sw, Attempt::Final);
  // When the hardware attempt failed too, its error is dropped and the software encoder's is the
  // one reported.
  if (!ran) return std::unexpected(ran.error());
  return ExportResult{answer_path(target.final_path), spec.hw.has_value(), sw, 0, note};
}

Result export_to_dir(lib::App& app, FfmpegState& state, const std::string& job, ExportSpec spec,
                     std::vector<ExportClip> clips, std::vector<ExportAdjust> adjust) {
  CountedExport counted;
  auto config = storage::read_config();
  // No folder is guessed when the storage root is unset; the export stops before render_export is
  // called.
  if (!config.storage_root) return std::unexpected(std::string(storage::NO_ROOT_TEXT));
  return render_export(app, state, job, std::move(spec), std::move(clips), std::move(adjust),
                       fs::path(*config.storage_root) / "files" / "_export");
}

std::expected<json, std::string> ffmpeg_export(lib::App& app, FfmpegState& state, std::string job,
                                               ExportSpec spec, std::vector<ExportClip> clips,
                                               std::optional<std::vector<ExportAdjust>> adjust) {
  // A missing list of layers is treated as an empty one.
  std::vector<ExportAdjust> layers = std::move(adjust).value_or(std::vector<ExportAdjust>{});
  // A refused filter text is told before anything else is looked at.
  if (auto ok = exportrec::check_request(clips, layers); !ok) return std::unexpected(ok.error());
  auto r = export_to_dir(app, state, job, std::move(spec), std::move(clips), std::move(layers));
  if (!r) return std::unexpected(r.error());
  return to_json(*r);
}

}  // namespace ffmpeg
