/*
 * Turns a clip's description into an ffmpeg command line and hands out the raw frames that process
 * writes to its pipe. Decoder::spawn builds the arguments, starts the process and a reader thread,
 * and returns the ends of two channels: full frames come forward, used buffers go back.
 * next_video_frame pulls from the first until the wanted index is reached, and goes through
 * stop_child and a new spawn to step backwards. The clip, mode and size kept in the decoder make
 * that restart possible. The size from frame_bytes has to match the pixel format in the arguments,
 * because the stream has no frame markers.
 */
#include "src/render/decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "src/core/fileio.h"
#include "src/media/derived.h"
#include "src/media/export_graph.h"
#include "src/media/graph_time.h"
#include "src/media/proxy.h"
#include "src/media/runner.h"

namespace gpuexport {
namespace {

namespace fs = std::filesystem;
using exportrec::ExportClip;
using Args = std::vector<std::string>;

// decoder_filter ends its "-vf" with exactly this text and spawn_args cuts it off again for YUV,
// so both must use the same constant.
constexpr std::string_view kRgbaTail = ",format=rgba";

void append(Args& to, Args more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::string t4(double v) {
  return ffmpeg::fixed_text(v, 4);
}

std::string rate(double v) {
  return ffmpeg::shortest_text(v);
}

// The larger of v and floor; a value that is not a number gives floor.
double at_least(double v, double floor) {
  return v > floor ? v : floor;
}

// Fills the buffer from the pipe: false when the stream ends or a read fails first.
bool read_full(int fd, shell::Bytes& buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // A pipe may return less than was asked for, so a frame can take several reads; `got` is where
    // the next one continues.
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string no_frame_at_all(const ExportClip& clip) {
  return "декодер: ни одного кадра из " + clip.path;
}

}  // namespace

std::uint64_t yuv_mode(std::uint32_t matrix, bool full) {
  // For matrix 1 with full range this gives 1 + 0x100 + 0x100000000 = 0x100000101.
  return 1 | (std::uint64_t(full ? 1 : 0) << 8) | (std::uint64_t(matrix) << 32);
}
bool is_yuv(std::uint64_t mode) {
  return (mode & 1) != 0;
}
bool is_full_range(std::uint64_t mode) {
  return ((mode >> 8) & 0xFF) != 0;
}
std::uint32_t matrix_of(std::uint64_t mode) {
  return static_cast<std::uint32_t>(mode >> 32);
}

std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t mode) {
  const std::uint64_t w = width, h = height;
  if (!is_yuv(mode)) return w * h * 4;
  // Halves rounded up, so an odd last column or row keeps its chroma sample: 5 × 3 gives planes of
  // 3 × 2, and 15 + 2 × 6 = 27 bytes.
  const std::uint64_t cw = w - w / 2, ch = h - h / 2;
  return w * h + 2 * cw * ch;
}

bool readable_clip(const ExportClip& clip) {
  std::error_code ec;
  if (!clip.seq) return static_cast<bool>(storage::open_regular(clip.path));
  const std::string& p = clip.seq->pattern;
  if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos ||
      p.find('\0') != std::string::npos)
    return false;
  // Only the folder is tested, not whether a picture matches the pattern; a sequence without
  // pictures shows up later as a decoder with no frames. With `ec` a failing test gives false
  // instead of throwing.
  return fs::is_directory(fs::path(clip.seq->dir), ec);
}

std::vector<std::string> decoder_filter(const ExportClip& clip, double fps) {
  Args a = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  const Args output = {"-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"};
  // Zero, negative and not-a-number speeds count as 1, which keeps the divisions by `speed` below
  // defined.
  const double speed = clip.speed > 0 ? clip.speed : 1;
  // A still is one frame without trim or re-timing; next_video_frame then repeats it for later
  // indices.
  if (clip.still) {
    append(a, ffmpeg::picture_input(clip.path));
    append(a, {"-frames:v", "1", "-vf", "format=rgba"});
    append(a, output);
    return a;
  }
  const double frame = 1 / fps;
  // Seconds of source to read: the trimmed span plus the source time of one output frame, so that
  // the last output frame has something to show. With in 2, out 5, speed 2 and 25 fps this is 0.08
  // + 3 = 3.08. An empty or reversed span still counts as one frame, and a freeze needs only its
  // first picture.
  const double read = clip.freeze ? 2 * frame : speed * frame + at_least(clip.out - clip.in, frame);
  if (clip.seq) {
    const exportrec::SeqSpec& seq = *clip.seq;
    // Placed ahead of the input's own arguments, because ffmpeg applies -ss and -t to the input
    // that follows them.
    append(a, {"-ss", t4(clip.in), "-t", t4(read)});
    append(a, ffmpeg::sequence_input(seq, seq.fps > 0 ? seq.fps : fps));
  } else {
    append(a, {"-ss", t4(clip.in), "-t", t4(read)});
    append(a, ffmpeg::media_input_args(clip.path));
  }

  const auto ramp = ffmpeg::remap_expr(clip.ramp);
  // Used only to bound a freeze: the second value of the last ramp point, or the span divided by
  // the speed, so 3 seconds at speed 2 give 1.5.
  const double length =
      !clip.ramp.empty() && ramp ? clip.ramp.back()[1] : (clip.out - clip.in) / speed;
  // A remap wins over a ramp, and a ramp over the constant speed. At speed 2 a frame 1 second into
  // the clip is stamped 0.5.
  std::string stamps;
  if (!clip.remap.empty())
    stamps = "setpts=PTS-STARTPTS";
  else if (ramp)
    stamps = "setpts=(" + *ramp + ")/TB";
  else
    stamps = "setpts=(PTS-STARTPTS)/" + ffmpeg::fixed_text(speed, 6);
  // Runs after the new stamps, which no longer fall on the export's frame grid: "fps" repeats or
  // drops frames to fit, "minterpolate" blends neighbours.
  const std::string rated =
      clip.fblend ? "minterpolate=fps=" + rate(fps) + ":mi_mode=blend" : "fps=" + rate(fps);
  std::string prefix;
  if (clip.remap.empty() && clip.untagged) prefix += "scale=in_color_matrix=bt709,format=rgba,";
  // The first frame is looped without end, restamped by its number and cut by "trim"; without the
  // cut the stream would never finish. The escaped comma belongs to the expression and would
  // otherwise start a new filter. A freeze takes precedence over reverse.
  if (clip.freeze)
    prefix += "select=eq(n\\,0),loop=loop=-1:size=1,setpts=N/" + rate(fps) +
              "/TB,trim=duration=" + t4(length) + ",setpts=PTS-STARTPTS,";
  else if (clip.reverse)
    prefix += "reverse,";

  if (!clip.remap.empty()) {
    std::string graph;
    for (const std::string& statement : ffmpeg::remap_chain(clip, 0, 0, fps)) {
      if (!graph.empty()) graph += ";";
      graph += statement;
    }
    // Continues from the label [rmc0], which the statements of remap_chain have to produce.
    // Labelled links need -filter_complex and an explicit -map instead of "-vf".
    graph += ";[rmc0]" + prefix + stamps + "," + rated + ",format=rgba[gxo]";
    append(a, {"-filter_complex", graph, "-map", "[gxo]"});
  } else {
    append(a, {"-vf", prefix + stamps + "," + rated + std::string(kRgbaTail)});
  }
  append(a, output);
  return a;
}

std::vector<std::string> spawn_args(const ExportClip& clip, std::uint64_t mode, double fps) {
  if (!is_yuv(mode)) return decoder_filter(clip, fps);
  // The planes as decoded: no conversion, and the untagged clip's matrix is the GPU's business.
  ExportClip tagged = clip;
  tagged.untagged = false;
  Args args = decoder_filter(tagged, fps);
  // Arguments without "-vf", as for a remapped clip, pass this loop unchanged.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-vf") {
      std::string& vf = args[i + 1];
      while (vf.ends_with(kRgbaTail)) vf.resize(vf.size() - kRgbaTail.size());
      break;
    }
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-pix_fmt") {
      // Must agree with the YUV branch of frame_bytes; otherwise the reader would cut the stream
      // at the wrong places.
      args[i + 1] = "yuv420p";
      break;
    }
  return args;
}

std::expected<Decoder::Spawned, std::string> Decoder::spawn(const fs::path& ffmpeg,
                                                            const ExportClip& clip,
                                                            std::uint64_t mode,
                                                            std::uint64_t frame_size, double fps) {
  auto [tx, rx] = channel<shell::Bytes>(DECODED_QUEUE);
  // Room for one returned buffer is enough, since the reader falls back to a fresh one whenever
  // none is waiting.
  auto [spare_tx, spare_rx] = channel<shell::Bytes>(1);
  Spawned out;
  out.queue = std::move(rx);
  out.spares = std::move(spare_tx);
  // Nothing to read: no process, and the queue ends at once, so the first request finds no
  // frame, as it does for a file ffmpeg cannot read.
  if (!readable_clip(clip)) return out;

  Args args = spawn_args(clip, mode, fps);
  args.insert(args.begin(), ffmpeg.string());
  auto child = platform::Child::spawn(args, platform::Stream::Pipe, platform::Stream::Null,
                                      platform::Stream::Null);
  if (!child) return std::unexpected("декодер: " + storage::os_error(child.error()));
  // The descriptor now belongs to this function, and passes to the reader thread once that has
  // started.
  const int fd = child->take_out();
  if (fd < 0) return std::unexpected("декодер: нет трубы");
  // Frames are megabytes: a larger pipe wakes both sides less often (best effort).
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  out.child = std::make_shared<ChildSlot>();
  out.child->child = std::move(*child);
  auto reader = NamedThread<bool>::start("vorn-gx-dec",
                                         [fd, tx = std::move(tx), spares = std::move(spare_rx),
                                          size = static_cast<std::size_t>(frame_size)]() mutable {
                                           // Closed however the thread ends, so the process never
                                           // waits on a pipe nobody reads.
                                           struct Closer {
                                             int fd;
                                             ~Closer() { ::close(fd); }
                                           } closer{fd};
                                           for (;;) {
                                             shell::Bytes frame;
                                             if (auto spare = spares.try_recv())
                                               frame = std::move(*spare);
                                             frame.resize(size);
                                             // A frame cut short by the stream's end is dropped.
                                             if (!read_full(fd, frame)) break;
                                             // Waits while the queue is full, which in turn holds
                                             // ffmpeg back through the full pipe; fails once
                                             // stop_child has dropped the receiving end.
                                             if (!tx.send(std::move(frame))) break;
                                           }
                                           return true;
                                         });
  // The closer exists only inside a running thread, so after a failed start the pipe is closed
  // here.
  if (!reader) {
    ::close(fd);
    return std::unexpected("декодер: " + reader.error());
  }
  out.reader = std::move(*reader);
  return out;
}

// A moved-from std::optional still holds a value, hence the exchanges: the source's destructor
// also runs stop_child and must find no queue or thread to act on.
Decoder::Decoder(Decoder&& o) noexcept
    : clip(std::move(o.clip)),
      queue(std::exchange(o.queue, std::nullopt)),
      current(std::exchange(o.current, std::nullopt)),
      mode(o.mode),
      child(std::move(o.child)),
      reader(std::exchange(o.reader, std::nullopt)),
      count(o.count),
      width(o.width),
      height(o.height),
      eof(o.eof),
      spares(std::exchange(o.spares, std::nullopt)) {}

Decoder& Decoder::operator=(Decoder&& o) noexcept {
  if (this != &o) {
    // The old process and reader have to end before their handles are overwritten.
    stop_child(*this);
    clip = std::move(o.clip);
    queue = std::exchange(o.queue, std::nullopt);
    current = std::exchange(o.current, std::nullopt);
    mode = o.mode;
    child = std::move(o.child);
    reader = std::exchange(o.reader, std::nullopt);
    count = o.count;
    width = o.width;
    height = o.height;
    eof = o.eof;
    spares = std::exchange(o.spares, std::nullopt);
  }
  return *this;
}

Decoder::~Decoder() {
  stop_child(*this);
}

std::expected<Decoder, std::string> open_decoder(const fs::path& ffmpeg, const ExportClip& clip,
                                                 std::uint32_t width, std::uint32_t height,
                                                 double fps, std::uint64_t mode) {
  auto spawned = Decoder::spawn(ffmpeg, clip, mode, frame_bytes(width, height, mode), fps);
  if (!spawned) return std::unexpected(spawned.error());
  Decoder d;
  // A copy, because a restart spawns again from it.
  d.clip = clip;
  d.queue = std::move(spawned->queue);
  d.mode = mode;
  d.child = std::move(spawned->child);
  d.reader = std::move(spawned->reader);
  d.spares = std::move(spawned->spares);
  d.width = width;
  d.height = height;
  return d;
}

std::expected<std::span<const std::uint8_t>, std::string> next_video_frame(Decoder& d,
                                                                           const fs::path& ffmpeg,
                                                                           std::int64_t index,
                                                                           double fps) {
  const std::int64_t b = index < 0 ? 0 : index;
  // Signed: with no frame received yet, count − 1 is −1, not a restart for every request.
  const std::int64_t count = static_cast<std::int64_t>(d.count);
  // The held frame has index count − 1. With count 10, index 9 is answered at once, 12 receives
  // three more frames, and 5 restarts and receives six. The second test covers a frame that was
  // counted but is no longer held.
  if (b < count - 1 || (b < count && !d.current)) {
    stop_child(d);
    // stop_child leaves these three alone. They are cleared before the spawn, so a failed start
    // leaves an empty decoder rather than an old frame under a wrong index.
    d.count = 0;
    d.current.reset();
    d.eof = false;
    auto spawned =
        Decoder::spawn(ffmpeg, d.clip, d.mode, frame_bytes(d.width, d.height, d.mode), fps);
    if (!spawned) return std::unexpected(spawned.error());
    d.child = std::move(spawned->child);
    d.queue = std::move(spawned->queue);
    d.reader = std::move(spawned->reader);
    d.spares = std::move(spawned->spares);
  }
  while (b >= static_cast<std::int64_t>(d.count) && !d.eof) {
    std::optional<shell::Bytes> frame = d.queue ? d.queue->recv() : std::nullopt;
    if (!frame) {
      // Remembered so that later requests past the end get the held frame without waiting on the
      // queue again.
      d.eof = true;
      if (d.count == 0) return std::unexpected(no_frame_at_all(d.clip));
      break;
    }
    // The frame it replaces goes back to the reader to be filled again.
    if (d.current && d.spares) (void)d.spares->try_send(std::move(*d.current));
    d.current = std::move(*frame);
    ++d.count;
  }
  // The span points into `current`, so the next call that receives a frame or restarts invalidates
  // it.
  if (d.current) return std::span<const std::uint8_t>(*d.current);
  return std::unexpected("декодер: нет кадра " + std::to_string(b) + " из " + d.clip.path);
}

void stop_child(Decoder& d) {
  // The receiving end goes first: a reader waiting on a full queue wakes and ends.
  d.queue.reset();
  d.spares.reset();
  if (d.child) {
    std::lock_guard lock(d.child->mu);
    if (d.child->child) {
      // Killed before the wait, which could otherwise last as long as the decoding. Emptying the
      // slot under the lock keeps a second stop from killing or reaping again.
      d.child->child->kill_group();
      (void)d.child->child->wait();
      d.child->child.reset();
    }
  }
  d.child.reset();
  // Joined last: the reader may be blocked in a read until the killed process closes its end of
  // the pipe.
  if (d.reader) {
    (void)d.reader->join();
    d.reader.reset();
  }
}

}  // namespace gpuexport
