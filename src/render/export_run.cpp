/*
 * Starts and ends an export whose frames are drawn on the GPU and piped as raw video into ffmpeg.
 * gpu_export_begin turns a request into an output path, a sound file and encoder arguments, hands
 * them to the export thread and stores a Session under the job. gpu_export_end takes that Session
 * out, joins the thread and turns its result into the page's answer. Until the Session is stored,
 * a Held object undoes the output, the hardware slot and the job entry on early returns; from then
 * on gpu_export_end is responsible for them.
 */
#include "src/render/export_run.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "src/core/text.h"
#include "src/files/files.h"
#include "src/files/upload.h"
#include "src/media/derived.h"
#include "src/media/encoders.h"
#include "src/media/export_driver.h"
#include "src/media/export_graph.h"
#include "src/media/gpu_outargs.h"
#include "src/media/probe.h"
#include "src/media/progress.h"
#include "src/media/runner.h"
#include "src/render/encoder.h"
#include "src/store/storage.h"

namespace gpuexport {
namespace {

namespace fs = std::filesystem;
using exportrec::ExportClip;
using exportrec::ExportSpec;
using ffmpeg::Args;
using json = jsonx::json;

// Replaces each "{}" from left to right with the next value: "кадр {}×{}" with "0" and "1080"
// gives "кадр 0×1080". Once the values run out, a further "{}" is copied as it stands. Inserted
// values are not scanned again, so a path that contains "{}" is kept intact.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && it != values.end()) {
      out += *it++;
      // Steps over the closing brace; the loop's own increment steps over the opening one.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::unexpected<std::string> native(std::string_view text) {
  return std::unexpected(native_note(text));
}

void append(Args& to, const Args& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The first regular file of the folder in path order.
std::expected<fs::path, std::string> first_frame_file(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    // A separate error code keeps one unreadable entry from ending the walk. symlink_status does
    // not follow links, so a link to a picture is not counted as a regular file.
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::regular) files.push_back(it->path());
  }
  if (files.empty()) return std::unexpected(fill(EMPTY_SEQUENCE_TEXT, {dir.string()}));
  // Paths compare as text, so zero padding matters: f_00002 comes before f_00010, but f_10 comes
  // before f_2.
  return *std::min_element(files.begin(), files.end());
}

// The same sizes for two readers: dims goes back to the page, table goes to the export thread,
// both under the clip's key.
struct Probed {
  json dims = json::object();
  ClipTable table;
};

std::expected<Probed, std::string> probe_videos(FfmpegState& fstate, const BeginRequest& req) {
  Probed p;
  // Clips and keys are paired by index; whatever the longer list has beyond the shorter one is
  // ignored.
  const std::size_t n = std::min(req.clips.size(), req.keys.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ExportClip& c = req.clips[i];
    const std::string& key = req.keys[i];
    if (key.empty() || c.kind != "video" || c.gen) continue;
    fs::path file;
    if (c.seq) {
      auto first = first_frame_file(c.seq->dir);
      if (!first) return native(first.error());
      file = *first;
    } else {
      if (text::trim_unicode(c.path).empty()) continue;
      file = c.path;
    }
    auto probed = ffmpeg::probe(fstate, file.string());
    if (!probed) return native(probed.error());
    if (probed->width == 0 || probed->height == 0)
      return native(fill(NO_VIDEO_PROBE_TEXT, {file.string()}));
    // Brings the rotation into 0..359, since % keeps the sign in C++: -90 becomes 270, and 450
    // becomes 90. A quarter turn either way swaps the sides, so a 1920×1080 file turned by -90 is
    // recorded as 1080×1920.
    const int turn = ((probed->rotation % 360) + 360) % 360;
    const bool sideways = turn == 90 || turn == 270;
    const std::uint32_t w = sideways ? probed->height : probed->width;
    const std::uint32_t h = sideways ? probed->width : probed->height;
    // Clips that share a key overwrite each other, and the last one stays.
    p.dims[key] = json::array({w, h});
    p.table[key] = VideoClip{c, w, h};
  }
  return p;
}

// Exr and Sequence both write numbered files into a folder and differ here in how the extension is
// found; Video writes one file and is the only kind with sound, a hardware encoder or the colour
// filter.
enum class Kind { Exr, Sequence, Video };

// Where the export writes: the file the user gets, the work file the encoder writes (a video) or
// the numbered pattern (a sequence, inside a folder this export made).
struct Output {
  fs::path final_path;
  fs::path written;
  // Set for sequences alone. Cleanup reads it to choose between removing a whole folder and
  // dropping one work file.
  std::optional<fs::path> seq_dir;
};

std::expected<Output, std::string> make_output(const ExportSpec& spec, Kind kind) {
  const auto config = storage::read_config();
  if (!config.storage_root) return std::unexpected(std::string(storage::NO_ROOT_TEXT));
  const fs::path folder = fs::path(*config.storage_root) / "files" / "_export";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string safe = files::safe_file_name(spec.name);
  Output o;
  if (kind == Kind::Video) {
    o.final_path = upload::free_path_in(folder, safe);
    auto part = ffmpeg::begin_part(o.final_path);
    if (!part) return std::unexpected(part.error());
    // The encoder gets the work file's path, while final_path stays unwritten until gpu_export_end
    // moves the finished work file there.
    o.written = *part;
    return o;
  }
  const std::string stem = sequence_stem(safe);
  // The dereference relies on how gpu_export_begin picks the kind: Sequence is chosen only when
  // still_ext returned a value for this codec.
  const std::string ext = kind == Kind::Exr ? "exr" : *ffmpeg::still_ext(spec.codec);
  // A folder of that name may belong to the user: the export takes the first free one and
  // creates it, so the folder it removes on failure is always its own.
  o.seq_dir = upload::free_path_in(folder, stem);
  // create_directory returns false without an error when the folder already exists. That case is
  // turned into EEXIST, so a folder that appeared after the free name was picked is not adopted,
  // nor deleted later.
  if (!fs::create_directory(*o.seq_dir, ec) || ec)
    return std::unexpected(ec ? ec.message() : std::string(std::strerror(EEXIST)));
  // The folder may have received another free name, but the files keep the plain stem: stem "shot"
  // and extension "png" give files named shot_00001.png and so on.
  o.written = *o.seq_dir / (stem + "_%05d." + ext);
  o.final_path = o.written;
  return o;
}

// Undoes a start that did not finish. Each member is filled as soon as the matching resource is
// taken, and the destructor releases just those, so gpu_export_begin can return from anywhere.
// Setting keep disarms it once the Session has taken over.
struct Held {
  FfmpegState& fstate;
  std::string job;
  std::optional<std::string> slot;
  // Stays false until begin_job has run, and goes back to false when another start owns the entry,
  // so that the cleanup does not end somebody else's job.
  bool job_registered = false;
  std::optional<Output> out;
  bool keep = false;

  ~Held() {
    if (keep) return;
    release_hw_slot(slot);
    if (job_registered) {
      ffmpeg::end_job(fstate, job);
      ffmpeg::set_job_encoder(job, std::nullopt);
    }
    if (out) {
      std::error_code ec;
      if (out->seq_dir)
        fs::remove_all(*out->seq_dir, ec);
      else
        ffmpeg::drop_part(out->written);
    }
  }
};

}  // namespace

// The sound is made in two steps: rendered ahead into a file with render_codec, then put into the
// output with final_args. VP9 and WebM re-encode it to Opus at 160k in the second step; the other
// codecs copy the stream. The comparison ignores case, but an unlisted codec is passed on in its
// original spelling.
AudioFormat audio_format(std::string_view codec) {
  const std::string c = text::to_lower(codec);
  if (c == "vp9" || c == "webm") return {"h264mov", {"-c:a", "libopus", "-b:a", "160k"}};
  if (c == "nested" || c == "dnxhr" || c == "prores" || c == "prores4444")
    return {"h264mov", {"-c:a", "copy"}};
  return {std::string(codec), {"-c:a", "copy"}};
}

Args encoder_input_args(const ExportSpec& spec, std::string_view pipe_fmt,
                        const std::optional<fs::path>& audio, bool video, unsigned processors) {
  Args a;
  // hardware_concurrency may report 0 when the count is unknown; 4 is assumed then.
  const unsigned n = processors == 0 ? 4 : processors;
  std::optional<unsigned> t;
  // A background export takes half the processors, at least one: 16 give 8, and 1 gives 1. A
  // foreground export leaves one free: 16 give 15. With one or two processors in the foreground no
  // limit is passed and ffmpeg decides.
  if (spec.background)
    t = std::max(n / 2, 1u);
  else if (n > 2)
    t = n - 1;
  if (t) append(a, {"-threads", std::to_string(*t), "-filter_threads", std::to_string(*t)});
  // Raw video carries no header, so pixel format, size and rate have to be stated, and ffmpeg
  // applies them to the input that follows, so they must stand before "-i". The pipe is input 0
  // and the sound, added after it, is input 1.
  append(a, {"-hide_banner", "-nostdin", "-f", "rawvideo", "-pix_fmt", std::string(pipe_fmt), "-s",
             std::to_string(spec.w) + "x" + std::to_string(spec.h), "-r",
             ffmpeg::shortest_text(spec.fps), "-i", "pipe:0"});
  if (audio) append(a, {"-i", audio->string()});
  append(a, {"-map", "0:v"});
  if (video && !ffmpeg::is_nested(spec.codec))
    append(a, {"-vf", ffmpeg::color_params_filter(spec.color_tags)});
  return a;
}

std::string sequence_stem(std::string_view safe_name) {
  // A name that is all extension keeps it as its stem here.
  std::string stem = ffmpeg::sequence_stem(safe_name);
  // For ".png" the shared function leaves nothing, and the whole name is used, so the folder does
  // not end up with an empty name.
  return stem.empty() ? std::string(safe_name) : stem;
}

// Checks and probes that create nothing come first, then the output, the hardware slot, the job
// entry and the sound. The thread starts last, and the Session is stored once the thread has
// reported ready. Keep that order: a refused request then leaves no files behind, and Held covers
// the rest.
std::expected<json, std::string> gpu_export_begin(lib::App& app, FfmpegState& fstate,
                                                  GpuExportState& state, BeginRequest req,
                                                  BeginDeps deps) {
  const ExportSpec& spec = req.spec;
  auto tools = ffmpeg::tools(fstate);
  if (!tools) return std::unexpected(tools.error());
  // A second start under a live job would take over its job entry and cancel flag.
  if (state.handles(req.job)) return std::unexpected(std::string(RUNNING_TEXT));
  if (spec.w < 1 || spec.w > MAX_SIDE || spec.h < 1 || spec.h > MAX_SIDE)
    return native(fill(FRAME_SIZE_TEXT, {std::to_string(spec.w), std::to_string(spec.h)}));
  if (!ffmpeg::can_plain_cut(spec)) return native(OUTPUT_REFUSED_TEXT);

  const std::string codec = text::to_lower(spec.codec);
  const Kind kind = codec == "exr"                  ? Kind::Exr
                    : ffmpeg::still_ext(spec.codec) ? Kind::Sequence
                                                    : Kind::Video;
  std::string software = ffmpeg::software_encoder(spec.codec);
  if (codec == "av1") software = ffmpeg::av1_software_encoder(tools->ffmpeg, software);
  const bool video = kind == Kind::Video;
  // Looks at the software encoder even when a hardware one was requested, because a fallback may
  // end up there. The frames come through the pipe a single time, so nothing could feed a second
  // pass. A missing bitrate counts as 0 and is let through.
  if (video && spec.rate_mode == "vbr2" && spec.bitrate.value_or(0) != 0 &&
      (software == "libx264" || software == "libx265"))
    return native(TWO_PASS_TEXT);

  auto probed = probe_videos(fstate, req);
  if (!probed) return std::unexpected(probed.error());

  // Declared before the output is made, so each return from here on runs its destructor.
  Held held{fstate, req.job, std::nullopt, false, std::nullopt, false};
  auto out = make_output(spec, kind);
  if (!out) return std::unexpected(out.error());
  held.out = *out;
  // export_thread makes the same call with the same three values to lay out its bytes. Both must
  // agree, or ffmpeg would read the frames in the wrong format.
  const PipeFormat pipe = pipe_pix_fmt(req.bits, spec.codec, spec.alpha);

  std::string encoder = software;
  bool fell_back = false;
  std::string note;
  const bool hw_asked = spec.hw && !text::trim_unicode(*spec.hw).empty();
  // The slot is taken before the trial encode, because the trial uses the hardware too. If either
  // step fails, the export goes on with the software encoder and reports the reason in note.
  if (video && hw_asked) {
    auto slot = take_hw_slot(*spec.hw);
    if (!slot) {
      fell_back = true;
      note = slot.error();
    } else if (auto tried = test_encoder(tools->ffmpeg, *spec.hw, spec.w, spec.h); !tried) {
      // Given back here and not stored in held, which would release it a second time.
      release_hw_slot(*slot);
      fell_back = true;
      note = tried.error();
    } else {
      encoder = *spec.hw;
      held.slot = *slot;
    }
  }

  ffmpeg::CancelFlag cancel = ffmpeg::begin_job(fstate, req.job);
  held.job_registered = true;
  ffmpeg::set_job_encoder(req.job, encoder);
  // The sound file lies beside the work file: x.part would give x.gx-audio.mka.
  fs::path audio_path = out->written;
  audio_path.replace_extension("gx-audio.mka");

  std::optional<fs::path> audio;
  if (video) {
    const AudioFormat format = audio_format(spec.codec);
    ExportSpec sound = spec;
    sound.codec = format.render_codec;
    sound.no_video = true;
    auto command = deps.audio_command
                       ? deps.audio_command(sound, req.clips, req.adjust, encoder, audio_path)
                       : ffmpeg::export_command(sound, req.clips, req.adjust, encoder, audio_path,
                                                std::nullopt);
    if (!command) return std::unexpected(command.error());
    // An empty command means there is no sound to render; audio then stays empty and the output
    // gets neither a second input nor audio arguments.
    if (!command->empty()) {
      // The sound fills the progress up to 0.03, the value from which progress_ratio counts the
      // frames.
      ffmpeg::set_job_stage(req.job, ffmpeg::Stage{0, 0.03});
      auto ran = ffmpeg::run_with_progress(app, fstate, tools->ffmpeg, std::move(*command),
                                           spec.total, req.job, audio_path);
      ffmpeg::set_job_stage(req.job, std::nullopt);
      if (!ran) {
        std::error_code ec;
        fs::remove(audio_path, ec);
        return std::unexpected(ran.error());
      }
      // The runner ended the job's entry: a fresh one carries the export from here.
      cancel = ffmpeg::begin_job(fstate, req.job);
      audio = audio_path;
    }
  }

  Args args = encoder_input_args(spec, pipe.name, audio, video,
                                 deps.processors.value_or(std::thread::hardware_concurrency()));
  const auto output_args =
      deps.output_args ? deps.output_args : OutputArgsFn(gpuexport::output_args);
  append(args, output_args(
                   spec, encoder, audio ? std::optional<std::string>("1:a") : std::nullopt,
                   audio ? std::optional<Args>(audio_format(spec.codec).final_args) : std::nullopt,
                   req.bits, out->written));

  // The bounded queue makes a page that sends faster than the device draws wait for room. The
  // startup channel carries a single reply.
  auto [tx, rx] = channel<ExportMsg>(SESSION_QUEUE);
  auto [stx, srx] = channel<StartupReply>(1);
  auto error = std::make_shared<ErrorSlot>();
  ExportInputs in;
  in.app = &app;
  in.job = req.job;
  in.rx = std::move(rx);
  in.cancel = cancel;
  in.error = error;
  in.startup = std::move(stx);
  in.ffmpeg = tools->ffmpeg;
  in.ffprobe = tools->ffprobe;
  in.encoder_args = std::move(args);
  in.out = out->written;
  in.audio = audio;
  in.encoder = encoder;
  in.frames = req.frames;
  in.width = spec.w;
  in.height = spec.h;
  in.fps = spec.fps;
  in.bits = req.bits;
  in.spec = spec;
  in.clips = std::move(probed->table);
  in.open_gpu = deps.open_gpu;
  // Needed while the start can still fail: export_thread removes the sound file only after its
  // frame loop, not when its own start fails.
  auto remove_audio = [&] {
    std::error_code ec;
    if (audio) fs::remove(*audio, ec);
  };
  auto thread = start_export_thread(std::move(in));
  if (!thread) {
    remove_audio();
    return std::unexpected(thread.error());
  }
  // Blocks until the thread has both a device and a running encoder. No reply at all means the
  // thread ended without sending one, which is reported as a missing device.
  auto reply = srx.recv();
  if (!reply || !*reply) {
    // The thread is joined before returning, since held then deletes the output it may have been
    // using.
    thread->join();
    remove_audio();
    return native(reply ? reply->error() : std::string(NO_DEVICE_TEXT));
  }

  Session s;
  s.tx = std::move(tx);
  s.out = out->written;
  s.final_out = out->final_path;
  s.encoder = encoder;
  s.note = note;
  s.native = **reply;
  s.seq_dir = out->seq_dir;
  s.started = std::chrono::steady_clock::now();
  s.cancel = cancel;
  s.error = error;
  s.thread = std::move(*thread);
  s.hw_slot = held.slot;
  s.fell_back = fell_back;
  auto inserted = state.insert(req.job, std::move(s));
  if (!inserted) {
    // Another start won the job meanwhile: this one winds its own export down.
    Session& mine = inserted.error();
    // The flag stops the loop, and the End message wakes it without waiting for its next look at
    // the flag.
    mine.cancel->store(true);
    (void)mine.tx.send(ExportMsg{ExportMsg::End{}});
    mine.thread.join();
    // The job entry belongs to the winner now. The slot and the output are still this start's own,
    // and held releases them.
    held.job_registered = false;
    return std::unexpected(std::string(RUNNING_TEXT));
  }
  // The Session is stored, so the slot, the job entry and the output now wait for gpu_export_end.
  held.keep = true;

  json answer = json::object();
  answer["dims"] = std::move(probed->dims);
  answer["encoder"] = encoder;
  answer["fell_back"] = fell_back;
  answer["note"] = note;
  answer["adapter"] = **reply;
  answer["frames"] = req.frames;
  return answer;
}

std::expected<json, std::string> gpu_export_end(lib::App& app, FfmpegState& fstate,
                                                GpuExportState& state, const std::string& job,
                                                bool abort) {
  // Taking the Session out lets one caller finish the job; a second call gets NOT_BEGUN_TEXT.
  auto taken = state.take(job);
  if (!taken) return std::unexpected(std::string(NOT_BEGUN_TEXT));
  Session s = std::move(*taken);
  // Must come before End: the loop looks at the flag before it handles a message, so an abort
  // skips the frames still queued. Without an abort, End waits its turn behind them and they are
  // all encoded first. A failed send is ignored, because a thread that stopped early has closed
  // its queue and its join result tells why.
  if (abort) s.cancel->store(true);
  (void)s.tx.send(ExportMsg{ExportMsg::End{}});

  ThreadResult result;
  if (!s.thread.joinable()) {
    result = std::unexpected(std::string(NO_THREAD_TEXT));
  } else if (auto joined = s.thread.join(); !joined) {
    result = std::unexpected(std::string(THREAD_CRASHED_TEXT));
  } else {
    result = std::move(*joined);
  }
  // Released after the join, when the encoder process no longer needs the slot.
  release_hw_slot(s.hw_slot);
  ffmpeg::end_job(fstate, job);
  ffmpeg::set_job_encoder(job, std::nullopt);

  // The work file becomes the user's file only now, whole.
  if (result && s.final_out && *s.final_out != s.out)
    if (auto moved = ffmpeg::finish_part(s.out, *s.final_out, ffmpeg::Flush::Yes); !moved)
      result = std::unexpected(moved.error());
  // A failed move also lands here, since it has just turned result into an error. A sequence is
  // skipped, as its whole folder is removed below.
  if (!result && !s.seq_dir) ffmpeg::drop_part(s.out);

  ffmpeg::emit_progress(app, ffmpeg::ProgressEvent{
                                 .job = job,
                                 .enc = std::nullopt,
                                 .ratio = result ? 1.0 : 0.0,
                                 .done = true,
                                 .error = result ? std::nullopt : std::optional(result.error()),
                             });

  if (!result) {
    if (s.seq_dir) {
      std::error_code ec;
      fs::remove_all(*s.seq_dir, ec);
    }
    // After a cancel the page gets the fixed cancelled text, whatever error the thread ended with.
    if (s.cancel->load()) return std::unexpected(std::string(ffmpeg::CANCELLED_TEXT));
    return std::unexpected(result.error());
  }
  const fs::path& shown = s.seq_dir ? *s.seq_dir : s.final_out.value_or(s.out);
  const std::string out_text = text::to_valid_utf8(s.out.string());
  // Counted from the moment the Session was filled in, so probing and the sound render are not
  // included.
  const auto secs = std::chrono::duration<double>(std::max(
      std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::now() - s.started));
  json answer = json::object();
  answer["path"] = text::to_valid_utf8(shown.string());
  answer["fell_back"] = s.fell_back;
  // An image sequence is recognised by the number pattern in its path and reports no encoder name.
  answer["encoder"] = out_text.find("%05d") != std::string::npos ? std::string() : s.encoder;
  answer["smart"] = 0;
  answer["smart_note"] = "";
  answer["native"] = s.native;
  answer["note"] = s.note;
  answer["secs"] = secs.count();
  return answer;
}

std::expected<json, std::string> gpu_export_begin_cmd(
    lib::App& app, FfmpegState& fstate, GpuExportState& state, std::string job, ExportSpec spec,
    std::vector<ExportClip> clips, std::vector<std::string> keys,
    std::optional<std::vector<exportrec::ExportAdjust>> adjust, std::uint32_t bits,
    std::uint64_t frames) {
  std::vector<exportrec::ExportAdjust> layers =
      adjust.value_or(std::vector<exportrec::ExportAdjust>{});
  // Runs while the lists are still whole; the call below moves them away. A missing adjust list
  // counts as no layers.
  if (auto ok = exportrec::check_request(clips, layers); !ok)
    return std::unexpected(std::move(ok.error()));
  return gpu_export_begin(app, fstate, state,
                          BeginRequest{std::move(job), std::move(spec), std::move(clips),
                                       std::move(keys), std::move(layers), bits, frames});
}

std::expected<json, std::string> gpu_export_end_cmd(lib::App& app, FfmpegState& fstate,
                                                    GpuExportState& state, std::string job,
                                                    std::optional<bool> abort) {
  return gpu_export_end(app, fstate, state, job, abort.value_or(false));
}

}  // namespace gpuexport
