/*
 * Runs one GPU export on its own thread, from opening the device to the encoder's end. frame_loop
 * takes messages from the page in order: sources are uploaded or dropped, and a frame has its
 * videos decoded and uploaded before its batch is submitted to the device. Each frame is read back
 * after the next one is submitted, converted to the pipe's pixel layout and sent to ffmpeg.
 * RenderCtx carries what lasts between frames: decoders, the frame in flight and the reused
 * buffers. export_thread sends one startup reply, then releases the device before it waits for the
 * encoder.
 */
#include "src/render/export_thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "src/diag/actionlog.h"
#include "src/media/runner.h"
#include "src/platform/process.h"
#include "src/render/render_module.h"
#include "src/shell/json.h"

namespace gpuexport {
namespace {

namespace fs = std::filesystem;
using exportrec::ExportClip;
using render::yuv::Planes;

// How long the loop waits for a message before it looks at the cancel flag again.
constexpr std::chrono::milliseconds kCancelLook{50};

std::string num(std::uint64_t v) {
  return std::to_string(v);
}

// A signed 64-bit integer of a whole number, saturating; NaN gives 0.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  // This literal rounds up to 2^63 as a double, which no longer fits, hence >= in the test. The
  // next lower double is 2^63 - 1024 and converts exactly.
  constexpr double top = 9223372036854775807.0;
  if (v >= top) return std::numeric_limits<std::int64_t>::max();
  if (v <= -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Clamps to 0..1 and scales to 0..65535: -0.2 gives 0, 0.5 gives 32768 and 1.7 gives 65535.
std::uint16_t sample16(float v) {
  // NaN fails both tests and stays 0.
  float c = 0;
  if (v > 0) c = v < 1 ? v : 1;
  // In doubles the product is exact, and for what is not negative adding a half and cutting the
  // fraction rounds halves away from zero; no call, so the loop vectorises.
  return static_cast<std::uint16_t>(double(c) * 65535.0 + 0.5);
}

void emit(LoopInputs& loop, double ratio) {
  if (!loop.progress) return;
  loop.progress(ffmpeg::ProgressEvent{loop.job, loop.encoder_name, ratio, false, std::nullopt});
}

// One frame message: its videos decoded and uploaded, its batch drawn and submitted, the frame
// before it read back and encoded.
ThreadResult draw_frame(RenderCtx& ctx, LoopInputs& loop, ExportMsg::Frame& msg) {
  for (const auto& [handle, key] : msg.vids) {
    auto found = ctx.clips.find(key);
    if (found == ctx.clips.end()) return std::unexpected("нет клипа " + key);
    const VideoClip& video = found->second;
    const std::int64_t index = frame_index(video.clip, msg.n, ctx.fps);
    // A decoder is opened at the first frame that shows its clip and kept under the key. The mode
    // is therefore chosen once per clip, as that choice costs extra decodes.
    auto d = ctx.decoders.find(key);
    if (d == ctx.decoders.end()) {
      const std::uint64_t mode = choose_decode_mode(ctx, video);
      auto opened = open_decoder(ctx.ffmpeg, video.clip, video.width, video.height, ctx.fps, mode);
      if (!opened) return std::unexpected(opened.error());
      d = ctx.decoders.emplace(key, std::move(*opened)).first;
    }
    Decoder& decoder = d->second;
    auto bytes = next_video_frame(decoder, ctx.ffmpeg, index, ctx.fps);
    if (!bytes) return std::unexpected(bytes.error());
    // The mode fixes the layout of the decoded bytes, planes or RGBA, so the upload has to follow
    // the decoder's own mode.
    auto put = is_yuv(decoder.mode)
                   ? ctx.gpu->put_yuv(handle, *bytes, render::yuv::i420(video.width, video.height),
                                      matrix_of(decoder.mode), is_full_range(decoder.mode) ? 1 : 0)
                   : ctx.gpu->put_rgba(handle, video.width, video.height, *bytes);
    if (!put) return std::unexpected(put.error());
  }

  auto parts = render::comp::split_batch(msg.body);
  if (!parts) return std::unexpected(parts.error());
  auto frame =
      render::comp::frame_from_parts(parts->words, parts->uniforms, parts->tables, parts->images);
  if (!frame) return std::unexpected(frame.error());
  // ffmpeg was told one size for the whole pipe. Raw frames have no borders between them, so a
  // frame of another size would shift every frame after it.
  if (frame->width != ctx.width || frame->height != ctx.height)
    return std::unexpected("кадр " + num(frame->width) + "×" + num(frame->height) + " вместо " +
                           num(ctx.width) + "×" + num(ctx.height));
  // The kind travels in the top byte of the format: kind 2 gives 0x02000000. The spare buffer,
  // left by the last read_back, is handed over and its slot emptied, so it cannot be used twice.
  auto submitted = ctx.gpu->submit_frame(*frame, std::uint32_t(ctx.kind) << 24,
                                         std::exchange(ctx.spare, nullptr));
  if (!submitted) return std::unexpected(submitted.error());
  // The encoder runs one frame behind the device: this frame is drawn while the one before it
  // is converted and piped.
  std::optional<render::comp::InFlight> earlier = std::exchange(ctx.pending, std::move(*submitted));
  // Nothing is sent for the first frame, as no earlier one exists; the last one is sent by
  // frame_loop at End.
  if (earlier) {
    auto out = read_back(ctx, std::move(*earlier), loop.encoder->frame_buffer(0));
    if (!out) return std::unexpected(out.error());
    if (auto sent = loop.encoder->send(std::move(*out)); !sent) return sent;
  }
  return {};
}

}  // namespace

// Frames fill the range from 0.03 to 1, after the sound's share: 50 of 100 give 0.515. More frames
// than announced stay at 1, and a total of 0 gives -1 instead of a division by zero.
double progress_ratio(std::uint64_t submitted, std::uint64_t frames) {
  if (frames == 0) return -1;
  return 0.03 + 0.97 * std::min(double(submitted) / double(frames), 1.0);
}

// The clip's own frame number for frame n of the export. A clip at 2 s and 25 fps starts at frame
// 50, so n = 60 gives 10 and n = 40 gives -10. A negative or NaN position counts as 0, and a still
// has just frame 0.
std::int64_t frame_index(const ExportClip& clip, std::int64_t n, double fps) {
  if (clip.still) return 0;
  const double at = clip.at > 0 ? clip.at : 0;
  const std::int64_t start = saturate(std::round(at * fps));
  std::int64_t index = 0;
  // On overflow the result sticks to the end it was heading for: subtracting a positive start can
  // only fall below the minimum.
  if (__builtin_sub_overflow(n, start, &index))
    index = start > 0 ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
  return index;
}

// Writes the low byte first on any machine: 0.5 becomes 0x8000, stored as 00 80. The smaller of
// the two spans sets the count, so neither is overrun.
void to_rgba64le(std::span<const float> rgba, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(rgba.size(), out.size() / 2);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t v = sample16(rgba[i]);
    out[2 * i] = static_cast<std::uint8_t>(v);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

void to_planar(std::span<const float> rgba, bool alpha, std::span<std::uint8_t> out) {
  const std::size_t pixels = rgba.size() / 4;
  const std::size_t planes = alpha ? 4 : 3;
  // A buffer too small for all planes is left untouched rather than partly filled.
  if (out.size() < pixels * planes * 4) return;
  // Planes G, B, R, then A: channel 1, 2, 0, 3 of every pixel.
  constexpr std::size_t order[4] = {1, 2, 0, 3};
  for (std::size_t p = 0; p < planes; ++p) {
    // Planes lie one after another, 4 bytes a pixel. Two pixels without alpha take 24 bytes: G at
    // 0, B at 8, R at 16. Floats are copied as they are, without clamping.
    std::uint8_t* plane = out.data() + p * pixels * 4;
    const std::size_t c = order[p];
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(plane + i * 4, &rgba[i * 4 + c], 4);
  }
}

// Waits for a submitted frame and returns its bytes in the pipe's layout. For kind 1 the device's
// bytes are already in that layout, so the encoder's buffer itself receives them. For the other
// kinds the pixels land in ctx.floats and are converted into that buffer. Both buffers are passed
// round to avoid an allocation per frame.
std::expected<shell::Bytes, std::string> read_back(RenderCtx& ctx, render::comp::InFlight&& frame,
                                                   shell::Bytes into) {
  render::comp::Pixels reuse;
  if (ctx.kind == 1)
    reuse = std::move(into);
  else
    reuse = std::move(ctx.floats);
  auto done = ctx.gpu->finish_frame(std::move(frame), std::move(reuse));
  if (!done) return std::unexpected(done.error());
  // Kept for the next submit_frame.
  ctx.spare = std::move(done->buffer);
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&done->pixels)) return std::move(*bytes);
  auto& floats = std::get<std::vector<float>>(done->pixels);
  const std::size_t pixels = floats.size() / 4;
  shell::Bytes out = ctx.kind == 1 ? shell::Bytes{} : std::move(into);
  if (ctx.kind == 2) {
    // Four samples of 2 bytes a pixel; the planar case below needs 4 floats (16 bytes) with alpha
    // or 3 (12 bytes) without.
    out.resize(pixels * 8);
    to_rgba64le(floats, out);
  } else {
    out.resize(pixels * (ctx.alpha ? 16 : 12));
    to_planar(floats, ctx.alpha, out);
  }
  // Given back only after the conversion, which reads from it.
  ctx.floats = std::move(floats);
  return out;
}

// The clip's first frame through a decoder of its own, so the export's decoders keep their
// position. The bytes are copied out because that decoder ends with this call.
std::optional<shell::Bytes> video_source(const fs::path& ffmpeg, const ExportClip& clip,
                                         std::uint32_t width, std::uint32_t height, double fps,
                                         std::uint64_t mode) {
  auto d = open_decoder(ffmpeg, clip, width, height, fps, mode);
  if (!d) return std::nullopt;
  auto f = next_video_frame(*d, ffmpeg, 0, fps);
  if (!f) return std::nullopt;
  return shell::Bytes(f->begin(), f->end());
}

// No value means the clip could not be probed; an empty probe means ffprobe answered but listed no
// video stream. Both lead choose_decode_mode to RGBA.
std::optional<ColourProbe> probe_colour(const fs::path& ffprobe, const ExportClip& clip) {
  if (clip.seq || !readable_clip(clip)) return std::nullopt;
  std::vector<std::string> argv = {ffprobe.string(),
                                   "-v",
                                   "error",
                                   "-select_streams",
                                   "v:0",
                                   "-show_entries",
                                   "stream=pix_fmt,color_space,color_range",
                                   "-of",
                                   "json"};
  for (std::string& a : ffmpeg::input_args(clip.path)) argv.push_back(std::move(a));
  auto r = platform::run_collect(
      argv, {.out = platform::Stream::Pipe, .err = platform::Stream::Null, .limit = std::nullopt});
  if (!r || !r->exit.success()) return std::nullopt;
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next line
  // catches.
  const jsonx::json parsed = jsonx::json::parse(r->out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  ColourProbe probe;
  auto streams = parsed.find("streams");
  if (streams == parsed.end() || !streams->is_array() || streams->empty()) return probe;
  const jsonx::json& first = streams->front();
  auto text = [&](const char* key) {
    if (!first.is_object()) return std::string();
    auto v = first.find(key);
    return v != first.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  probe.pix_fmt = text("pix_fmt");
  probe.color_space = text("color_space");
  probe.color_range = text("color_range");
  return probe;
}

// The modes worth trying, likeliest first: the matrix the file declares, then BT.709 and BT.601,
// without repeats. A limited range smpte170m file gives BT.601, BT.709; a bt2020nc file gives
// BT.2020, BT.709, BT.601. Pixel formats other than 8-bit 4:2:0 give an empty list.
std::vector<std::uint64_t> yuv_candidates(const ColourProbe& probe, bool untagged) {
  if (probe.pix_fmt != "yuv420p" && probe.pix_fmt != "yuvj420p") return {};
  std::optional<std::uint32_t> matrix;
  const std::string& cs = probe.color_space;
  if (cs == "bt709")
    matrix = render::yuv::BT709;
  else if (cs == "bt2020nc" || cs == "bt2020c")
    matrix = render::yuv::BT2020;
  else if (cs == "bt470bg" || cs == "smpte170m")
    matrix = render::yuv::BT601;
  // Overrides a declared matrix, so an untagged clip tries BT.709 first.
  if (untagged) matrix = render::yuv::BT709;
  // One range holds for the whole list, which lets choose_decode_mode read it from the first
  // entry.
  const bool full = probe.pix_fmt == "yuvj420p" || probe.color_range == "pc";
  std::vector<std::uint64_t> out;
  auto add = [&](std::uint32_t m) {
    const std::uint64_t mode = yuv_mode(m, full);
    if (std::find(out.begin(), out.end(), mode) == out.end()) out.push_back(mode);
  };
  if (matrix) add(*matrix);
  add(render::yuv::BT709);
  add(render::yuv::BT601);
  return out;
}

// Finds out by trial whether a clip can be decoded as YUV planes and converted on the device. Its
// first frame is decoded once as RGBA and once as planes, and the planes are converted with each
// candidate in turn. The first that reproduces the RGBA bytes exactly is chosen. Any failure, or
// no match, gives MODE_RGBA, so a doubtful clip costs speed and not colour.
std::uint64_t choose_decode_mode(RenderCtx& ctx, const VideoClip& video) {
  const ExportClip& clip = video.clip;
  // These clips take RGBA without a probe or a trial decode.
  if (clip.still || clip.seq || !clip.remap.empty() || (clip.untagged && clip.fblend))
    return MODE_RGBA;
  auto probe = probe_colour(ctx.ffprobe, clip);
  if (!probe) return MODE_RGBA;
  const auto candidates = yuv_candidates(*probe, clip.untagged);
  if (candidates.empty()) return MODE_RGBA;
  const bool full = is_full_range(candidates.front());
  const auto rgba = video_source(ctx.ffmpeg, clip, video.width, video.height, ctx.fps, MODE_RGBA);
  if (!rgba) return MODE_RGBA;
  const auto planes = video_source(ctx.ffmpeg, clip, video.width, video.height, ctx.fps,
                                   yuv_mode(render::yuv::BT709, full));
  if (!planes) return MODE_RGBA;
  std::uint64_t chosen = MODE_RGBA;
  for (const std::uint64_t mode : candidates) {
    auto codes = ctx.gpu->yuv_codes(*planes, render::yuv::i420(video.width, video.height),
                                    matrix_of(mode), is_full_range(mode) ? 1 : 0);
    // A single differing byte rejects the candidate.
    if (codes && *codes == *rgba) {
      chosen = mode;
      break;
    }
  }
  // The trial texture is not part of any frame; it is dropped whether or not a candidate matched.
  ctx.gpu->drop_source(render::YUV_TEST_HANDLE);
  return chosen;
}

ThreadResult frame_loop(RenderCtx& ctx, LoopInputs& loop) {
  std::uint64_t submitted = 0;
  auto last_progress = loop.now();
  for (;;) {
    bool ended = false;
    // Returns nothing when the wait runs out; ended then stays false and the loop goes round to
    // look at the cancel flag.
    std::optional<ExportMsg> msg = loop.rx->recv_for(kCancelLook, ended);
    if (ended) return std::unexpected(std::string(QUEUE_CLOSED_TEXT));
    // A cancel stops the loop at once, also while no message comes.
    if (loop.cancel && loop.cancel->load()) return std::unexpected(std::string("cancelled"));
    if (!msg) continue;
    if (auto* source = std::get_if<ExportMsg::Source>(&msg->kind)) {
      auto put = ctx.gpu->put_rgba(source->handle, source->width, source->height, source->rgba);
      if (!put) return put;
    } else if (auto* drop = std::get_if<ExportMsg::Drop>(&msg->kind)) {
      for (std::uint32_t h : drop->handles) ctx.gpu->drop_source(h);
    } else if (auto* frame = std::get_if<ExportMsg::Frame>(&msg->kind)) {
      if (auto drawn = draw_frame(ctx, loop, *frame); !drawn) return drawn;
      ++submitted;
      const auto now = loop.now();
      // Progress is sent at most once per PROGRESS_EVERY, however fast frames are drawn.
      if (now - last_progress >= PROGRESS_EVERY) {
        last_progress = now;
        emit(loop, progress_ratio(submitted, loop.frames));
      }
    } else {
      // End: the last submitted frame is still on the device and has to be read back and sent, or
      // the file would be one frame short. With no frames at all there is nothing pending.
      if (auto last = std::exchange(ctx.pending, std::nullopt)) {
        auto out = read_back(ctx, std::move(*last), loop.encoder->frame_buffer(0));
        if (!out) return std::unexpected(out.error());
        if (auto sent = loop.encoder->send(std::move(*out)); !sent) return sent;
      }
      return {};
    }
  }
}

// Takes the context by value, so whatever it still holds goes when this returns. The frame in
// flight and the spare buffer are released before the device they came from.
void poll_device(RenderCtx ctx) {
  // Each decoder's process is killed and reaped and its reader joined as it goes.
  ctx.decoders.clear();
  ctx.pending.reset();
  ctx.spare.reset();
  if (ctx.gpu) ctx.gpu->poll_device();
  ctx.gpu.reset();
  ctx.clips.clear();
}

// Sends one startup reply on each path: the adapter report once both device and encoder are up, or
// the error through fail_start. gpu_export_begin blocks on that reply, so a new early return
// before it must use fail_start as well.
ThreadResult export_thread(ExportInputs in) {
  RenderCtx ctx;
  ctx.clips = in.clips;
  auto fail_start = [&](const std::string& text) {
    (void)in.startup.send(std::unexpected(text));
    return set_error(*in.error, text);
  };
  auto gpu = in.open_gpu ? in.open_gpu() : render_module::open_export();
  if (!gpu) return fail_start(gpu.error());
  const PipeFormat pipe = pipe_pix_fmt(in.bits, in.spec.codec, in.spec.alpha);
  ctx.gpu = std::move(*gpu);
  ctx.ffmpeg = in.ffmpeg;
  ctx.ffprobe = in.ffprobe;
  ctx.fps = in.fps;
  ctx.width = in.width;
  ctx.height = in.height;
  ctx.kind = pipe.kind;
  // True for every format name but gbrpf32le. read_back uses it only in the planar float case,
  // where it decides between 4 planes and 3.
  ctx.alpha = pipe.name != "gbrpf32le";

  // Started before the ready reply, so a missing or broken ffmpeg fails the start and not the
  // first frame.
  auto encoder = Encoder::spawn(in.ffmpeg, in.encoder_args);
  if (!encoder) {
    poll_device(std::move(ctx));
    return fail_start(encoder.error());
  }
  (void)in.startup.send(ctx.gpu->adapter_report());

  LoopInputs loop;
  loop.rx = &in.rx;
  loop.cancel = in.cancel;
  loop.encoder = &*encoder;
  loop.job = in.job;
  loop.encoder_name = in.encoder;
  loop.frames = in.frames;
  loop.now = in.now ? in.now : [] { return std::chrono::steady_clock::now(); };
  loop.progress = in.progress;
  // A callback given in the inputs comes first; the page's events are used when there is none and
  // an app is set.
  if (!loop.progress && in.app)
    loop.progress = [app = in.app](const ffmpeg::ProgressEvent& e) {
      ffmpeg::emit_progress(*app, e);
    };
  ThreadResult result = frame_loop(ctx, loop);
  poll_device(std::move(ctx));
  // Queued messages go with the queue, and a page still sending finds it closed.
  in.rx.close();

  // A failed write usually means ffmpeg quit by itself, so it is finished like a success to
  // collect its log, which replaces the bare write error. Other errors and a cancel kill it, as
  // its output is discarded anyway.
  if (result || result.error().starts_with("write: ")) {
    if (auto lines = encoder->finish())
      result = std::unexpected(with_full_log(in.encoder_args, *lines));
  } else {
    encoder->kill();
  }
  std::error_code ec;
  // Done after the encoder has ended, since ffmpeg reads this file as its second input. It goes on
  // success and on failure.
  if (in.audio) fs::remove(*in.audio, ec);
  if (!result) {
    // The file this export was writing; nothing else is touched.
    fs::remove(in.out, ec);
    return set_error(*in.error, result.error());
  }
  return {};
}

std::expected<NamedThread<ThreadResult>, std::string> start_export_thread(ExportInputs in) {
  // The system keeps 15 bytes of a thread's name; the full one goes to the action log.
  actionlog::note("export", "info", "gpu.thread", "vorn-gpu-export-" + in.job);
  // The inputs move into the thread, which then owns the queue's receiving end and the startup
  // sender; mutable is needed to move them on into export_thread.
  return NamedThread<ThreadResult>::start(std::string(THREAD_NAME), [in = std::move(in)]() mutable {
    return export_thread(std::move(in));
  });
}

}  // namespace gpuexport
