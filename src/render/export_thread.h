#pragma once
// The export thread of a GPU export and its frame loop. The thread owns the export's device (the
// GPU half, in the renderer module), its clip decoders and its encoder: it opens the device,
// starts the encoder, tells the start whether it is ready, then takes the session queue one
// message at a time. Every frame message becomes one output frame: its videos decoded and
// uploaded (4:2:0 planes converted on the device where that is exact), its batch parsed and
// drawn, the frame before it read back and handed to the encoder, so the encoder runs one frame
// behind the device. On any failure or cancel nothing is left behind: decoders and encoder
// killed with their groups, the partial output removed (only when this export created it).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/core/app.h"
#include "src/media/export_records.h"
#include "src/media/progress.h"
#include "src/media/tools.h"
#include "src/render/decoder.h"
#include "src/render/encoder.h"
#include "src/render/export_gpu.h"
#include "src/render/session.h"

namespace gpuexport {

inline constexpr std::string_view QUEUE_CLOSED_TEXT = "кадры перестали приходить";
// Progress events of the frame loop are at least this far apart.
inline constexpr std::chrono::milliseconds PROGRESS_EVERY{251};
// The thread's name as the system shows it (15 bytes at most); its full name
// "vorn-gpu-export-{job}" goes to the action log.
inline constexpr std::string_view THREAD_NAME = "vorn-gx-exp";

// A video of the export: its clip record and its displayed size, which is also the size of the
// frames its decoder delivers.
struct VideoClip {
  exportrec::ExportClip clip;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using ClipTable = std::map<std::string, VideoClip>;

// Sent once on the startup channel: the adapter report, or why the thread could not start.
using StartupReply = std::expected<std::string, std::string>;

using Now = std::function<std::chrono::steady_clock::time_point()>;
// Where progress events go: the page's "ffmpeg:progress" by default.
using Progress = std::function<void(const ffmpeg::ProgressEvent&)>;
using GpuOpener = std::function<std::expected<std::shared_ptr<render::ExportGpu>, std::string>()>;

// What the start hands the thread; the thread owns all of it.
struct ExportInputs {
  lib::App* app = nullptr;  // progress events go to its page; none without
  std::string job;
  Receiver<ExportMsg> rx;
  ffmpeg::CancelFlag cancel;
  std::shared_ptr<ErrorSlot> error;
  Sender<StartupReply> startup;
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  std::vector<std::string> encoder_args;  // run with the ffmpeg program
  std::filesystem::path out;              // the file the encoder writes
  std::optional<std::filesystem::path> audio;
  std::string encoder;  // named in progress events
  std::uint64_t frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 25;
  std::uint32_t bits = 8;
  exportrec::ExportSpec spec;
  ClipTable clips;
  // Seams: the clock of progress events, where they go, and the device (the renderer module's
  // by default).
  Now now;
  Progress progress;
  GpuOpener open_gpu;
};

// The thread's render context, for the whole session.
struct RenderCtx {
  // The frame last submitted and not yet read back; at most one.
  std::optional<render::comp::InFlight> pending;
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  // The device, the effect kit, the YUV kit and the compositor with its pool.
  std::shared_ptr<render::ExportGpu> gpu;
  ClipTable clips;
  // Opened as videos first appear, kept until the end.
  std::map<std::string, Decoder> decoders;
  double fps = 25;
  // The read-back buffer the last read-back handed back, lent to the next submission.
  render::Buffer spare;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool alpha = true;  // false only for "gbrpf32le"
  std::uint8_t kind = 1;
  // The last float read-back, filled again by the next one.
  std::vector<float> floats;
};

// What the loop needs besides the context.
struct LoopInputs {
  Receiver<ExportMsg>* rx = nullptr;
  ffmpeg::CancelFlag cancel;
  Encoder* encoder = nullptr;
  std::string job;
  std::string encoder_name;
  std::uint64_t frames = 0;
  Now now;
  Progress progress;
};

// The thread's body: success, or the error text (also stored in the error slot).
ThreadResult export_thread(ExportInputs in);
// Starts the body on a thread of its own (THREAD_NAME); the system's text when it cannot.
std::expected<NamedThread<ThreadResult>, std::string> start_export_thread(ExportInputs in);

// Returns on `End`, a cancel, a closed queue or the first error.
ThreadResult frame_loop(RenderCtx& ctx, LoopInputs& loop);

// The frame's bytes in the piped layout: 8-bit RGBA as read; "rgba64le"; or the planes G, B, R
// (and A) of "gbrpf32le" / "gbrapf32le". `into` is a buffer to fill (one the encoder is done
// with). The read-back buffer becomes the context's spare.
std::expected<shell::Bytes, std::string> read_back(RenderCtx& ctx, render::comp::InFlight&& frame,
                                                   shell::Bytes into = {});
// RGBA floats as 16-bit little-endian samples: clamped to 0…1 (NaN as 0), times 65535, rounded
// half away from zero.
void to_rgba64le(std::span<const float> rgba, std::span<std::uint8_t> out);
// RGBA floats as the planes G, B, R (and A) of little-endian floats.
void to_planar(std::span<const float> rgba, bool alpha, std::span<std::uint8_t> out);

// The index of the video's frame in output frame n: 0 for a still, else n less the clip's start
// max(at, 0) × fps brought to the nearest whole frame (halves away from zero; NaN as 0).
std::int64_t frame_index(const exportrec::ExportClip& clip, std::int64_t n, double fps);
// 0.03 + 0.97 × min(submitted / frames, 1); −1 when no frame count was announced.
double progress_ratio(std::uint64_t submitted, std::uint64_t frames);

// Frame 0 of the clip in the mode, or nothing when no decoder opens or it gives no frame.
std::optional<shell::Bytes> video_source(const std::filesystem::path& ffmpeg,
                                         const exportrec::ExportClip& clip, std::uint32_t width,
                                         std::uint32_t height, double fps, std::uint64_t mode);

// What ffprobe says of a clip's first video stream; a missing value is empty.
struct ColourProbe {
  std::string pix_fmt;
  std::string color_space;
  std::string color_range;
};
// Nothing when ffprobe cannot run, gives no JSON, or the clip may not be read.
std::optional<ColourProbe> probe_colour(const std::filesystem::path& ffprobe,
                                        const exportrec::ExportClip& clip);
// The YUV modes worth testing for a probed clip, in order: its own matrix, BT.709, BT.601 (no
// repeats), each with its range; none for a stream that is not 8-bit 4:2:0.
std::vector<std::uint64_t> yuv_candidates(const ColourProbe& probe, bool untagged);
// RGBA for stills, sequences, remapped and blended untagged clips; else the first YUV candidate
// whose conversion of frame 0 on the device equals ffmpeg's own RGBA, byte for byte; else RGBA.
std::uint64_t choose_decode_mode(RenderCtx& ctx, const VideoClip& video);

// Releases the context in order: decoders, the pending frame unread, the spare buffer, the
// device's sources, pool and kits with one blocking poll, then the device.
void poll_device(RenderCtx ctx);

}  // namespace gpuexport
