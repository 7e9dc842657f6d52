#include "src/render/encoder.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/media/encoders.h"
#include "src/media/runner.h"

namespace gpuexport {
namespace {

struct Family {
  std::string_view name;
  std::uint32_t limit;
};
// Tried in this order; an encoder named "…_<family>" takes one of its sessions.
constexpr std::array<Family, 3> kFamilies = {{{"nvenc", 12}, {"qsv", 64}, {"amf", 64}}};

// Sessions held per family, for the whole run. The lock is held only to read and change one
// count, so nothing can fail while holding it.
std::mutex g_slots_mu;
std::map<std::string, std::uint32_t, std::less<>> g_slots;

}  // namespace

PipeFormat pipe_pix_fmt(std::uint32_t bits, std::string_view codec, bool alpha) {
  if (codec.size() == 3 && ::strncasecmp(codec.data(), "exr", 3) == 0)
    return alpha ? PipeFormat{0, "gbrapf32le", 16} : PipeFormat{0, "gbrpf32le", 12};
  if (bits == 16 || bits == 32) return {2, "rgba64le", 8};
  return {1, "rgba", 4};
}

std::expected<Encoder, std::string> Encoder::spawn(const std::filesystem::path& ffmpeg,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(ffmpeg.string());
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::Child::spawn(argv, platform::Stream::Null, platform::Stream::Pipe,
                                      platform::Stream::Pipe);
  if (!child) return std::unexpected("кодер: " + storage::os_error(child.error()));
  Encoder e;
  e.pid_ = child->pid();
  e.child_ = std::move(*child);
  e.done_ = false;
  const int in = e.child_.take_in();
  if (in < 0) return std::unexpected("кодер: нет трубы");
  // Frames are megabytes: a larger pipe wakes both sides less often (best effort).
  (void)::fcntl(in, F_SETPIPE_SZ, 1 << 20);
  auto [tx, rx] = channel<shell::Bytes>(FRAME_QUEUE);
  // Written frames go back for reuse, so a long export touches the same few buffers: no fresh
  // pages to clear and fault in for every frame.
  auto [spare_tx, spare_rx] = channel<shell::Bytes>(1);
  e.spares_ = std::move(spare_rx);
  auto writer = NamedThread<std::expected<void, std::string>>::start(
      "vorn-gx-enc",
      [rx = std::move(rx), spare = std::move(spare_tx),
       in]() mutable -> std::expected<void, std::string> {
        std::expected<void, std::string> result;
        // The frame being written keeps its place in the queue's bound until the next is taken.
        while (auto frame = rx.recv_held()) {
          if (int err = platform::write_input(in, *frame)) {
            result =
                std::unexpected(std::string(FRAME_REFUSED_TEXT) + ": " + storage::os_error(err));
            break;
          }
          // Freed here when a spare is already waiting.
          (void)spare.try_send(std::move(*frame));
        }
        ::close(in);
        // Later sends fail at once, and what was still queued is freed.
        rx.close();
        return result;
      });
  if (!writer) {
    ::close(in);
    return std::unexpected("кодер: " + writer.error());
  }
  e.writer_ = std::move(*writer);
  e.queue_ = std::move(tx);
  if (const int err = e.child_.take_err(); err >= 0) {
    auto reader = NamedThread<std::vector<std::string>>::start("", [err] {
      std::vector<std::string> lines;
      // Read to the end so the encoder never blocks on its error output; the first lines are
      // the ones that tell what went wrong.
      ffmpeg::read_lines(err, [&](std::string&& l) {
        if (lines.size() < ffmpeg::KEPT_LINES) lines.push_back(std::move(l));
      });
      return lines;
    });
    if (!reader) {
      ::close(err);
      return std::unexpected("кодер: " + reader.error());
    }
    e.reader_ = std::move(*reader);
  }
  return e;
}

Encoder::Encoder(Encoder&& o) noexcept
    : queue_(std::move(o.queue_)),
      spares_(std::move(o.spares_)),
      child_(std::move(o.child_)),
      pid_(o.pid_),
      exit_(o.exit_),
      writer_(std::move(o.writer_)),
      writer_error_(std::move(o.writer_error_)),
      reader_(std::move(o.reader_)),
      done_(o.done_) {
  o.queue_.reset();
  o.done_ = true;
}

Encoder& Encoder::operator=(Encoder&& o) noexcept {
  if (this != &o) {
    if (!done_) kill();
    queue_ = std::move(o.queue_);
    spares_ = std::move(o.spares_);
    child_ = std::move(o.child_);
    pid_ = o.pid_;
    exit_ = o.exit_;
    writer_ = std::move(o.writer_);
    writer_error_ = std::move(o.writer_error_);
    reader_ = std::move(o.reader_);
    done_ = o.done_;
    o.queue_.reset();
    o.done_ = true;
  }
  return *this;
}

Encoder::~Encoder() {
  if (!done_) kill();
}

void Encoder::keep_writer_result(std::optional<std::expected<void, std::string>> r) {
  if (r && !*r) writer_error_ = std::move(r->error());
}

shell::Bytes Encoder::frame_buffer(std::size_t size) {
  shell::Bytes buffer;
  if (auto spare = spares_.try_recv()) buffer = std::move(*spare);
  buffer.resize(size);
  return buffer;
}

std::expected<void, std::string> Encoder::send(shell::Bytes frame) {
  if (!queue_) return std::unexpected(std::string(ENCODER_CLOSED_TEXT));
  if (queue_->send(std::move(frame))) return {};
  // The writer has ended: its own text says why.
  if (writer_.joinable()) keep_writer_result(writer_.join());
  return std::unexpected("write: " + writer_error_.value_or(std::string(FRAME_REFUSED_TEXT)));
}

std::optional<std::vector<std::string>> Encoder::finish() {
  done_ = true;
  queue_.reset();
  if (writer_.joinable()) keep_writer_result(writer_.join());
  if (!exit_) exit_ = child_.wait();
  std::vector<std::string> lines;
  if (reader_.joinable()) lines = reader_.join().value_or(std::vector<std::string>{});
  if (exit_->success()) {
    // A frame the encoder never took is a failure even when it exits well.
    if (writer_error_) return std::vector<std::string>{*writer_error_};
    return std::nullopt;
  }
  if (lines.empty()) lines.emplace_back(ffmpeg::EXITED_WITH_ERROR_TEXT);
  return lines;
}

void Encoder::kill() {
  done_ = true;
  queue_.reset();
  if (!exit_) {
    child_.kill_group();
    exit_ = child_.wait();
  }
  if (writer_.joinable()) (void)writer_.join();
  // The reader ends by itself once the killed group's error output has closed.
  reader_ = {};
}

std::string with_full_log(const std::vector<std::string>& args,
                          const std::vector<std::string>& lines) {
  return ffmpeg::failed_run_text(ffmpeg::error_tail(lines), ffmpeg::write_error_log(args, lines));
}

std::expected<std::optional<std::string>, std::string> take_hw_slot(std::string_view encoder) {
  for (const Family& f : kFamilies) {
    if (encoder.size() <= f.name.size() || !encoder.ends_with(f.name) ||
        encoder[encoder.size() - f.name.size() - 1] != '_')
      continue;
    std::lock_guard lock(g_slots_mu);
    std::uint32_t& held = g_slots[std::string(f.name)];
    if (held >= f.limit)
      return std::unexpected(std::string(encoder) + ": занято " + std::to_string(held) + " из " +
                             std::to_string(f.limit) + " сессий кодирования карты");
    ++held;
    return std::optional<std::string>(std::string(f.name));
  }
  return std::optional<std::string>();
}

void release_hw_slot(const std::optional<std::string>& family) {
  if (!family) return;
  std::lock_guard lock(g_slots_mu);
  auto it = g_slots.find(*family);
  if (it != g_slots.end() && it->second > 0) --it->second;
}

std::expected<void, std::string> test_encoder(const std::filesystem::path& ffmpeg,
                                              std::string_view encoder, std::uint32_t width,
                                              std::uint32_t height) {
  const std::string name(encoder);
  const std::vector<std::string> argv = {
      ffmpeg.string(),
      "-hide_banner",
      "-nostdin",
      "-loglevel",
      "error",
      "-f",
      "lavfi",
      "-i",
      "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=25:d=0.2",
      "-frames:v",
      "3",
      "-c:v",
      name,
      "-pix_fmt",
      name == "hevc_videotoolbox" ? "nv12" : "yuv420p",
      "-f",
      "null",
      "-"};
  auto r = platform::run_collect(argv, {.out = platform::Stream::Null,
                                        .err = platform::Stream::Pipe,
                                        .limit = ffmpeg::encoder_test_limit()});
  if (!r) return std::unexpected(storage::os_error(r.error()));
  if (r->timed_out) return std::unexpected(name + ": " + std::string(NOT_OPENED_TEXT));
  if (r->exit.success()) return {};
  const std::string err = text::to_valid_utf8(r->err);
  std::string_view rest = err;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = text::trim_unicode(rest.substr(0, nl));
    if (!line.empty()) return std::unexpected(name + ": " + std::string(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::unexpected(name + ": " + std::string(NOT_OPENED_TEXT));
}

}  // namespace gpuexport
