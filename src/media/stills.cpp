/*
 * Runs ffmpeg for one request at a time and turns what it makes into a file path or a list of
 * numbers. The audio copy, the poster and the strip frames share one course: the tools are
 * resolved, a finished output is answered at once, and otherwise its lock is taken, the file is
 * looked for again, and an ordered list of forms goes to make_with_first. The waveform keeps no
 * file: each call decodes the sound again, collects the samples in memory and, past that, in a
 * scratch file, and reduces them through PeakScan.
 */
#include "src/media/stills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/media.h"
#include "src/media/derived.h"
#include "src/media/proxy.h"
#include "src/media/runner.h"
#include "src/platform/process.h"

namespace fs = std::filesystem;

namespace ffmpeg {
namespace {

using json = jsonx::json;

// A run whose output nobody reads: true when it started and exited with status 0; the start
// failure's text otherwise.
std::expected<bool, std::string> run_quiet(const std::vector<std::string>& argv) {
  auto r = platform::run_collect(
      argv, {.out = platform::Stream::Null, .err = platform::Stream::Pipe, .limit = std::nullopt});
  if (!r) return std::unexpected(storage::os_error(r.error()));
  return r->exit.success();
}

// An unnamed scratch file in the program's temporary folder, open for reading and writing: its
// descriptor, or the error's text.
std::expected<int, std::string> scratch_file() {
  auto dir = temp_dir();
  if (!dir) return std::unexpected(dir.error());
  // The file has no name, so closing the descriptor, which the caller owns, is all it takes to
  // free it.
  int fd = ::open(dir->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a fresh name, opened again to read and unlinked.
  auto f = storage::create_unique(*dir, "vorn-wave-", ".raw");
  if (!f) return std::unexpected(storage::os_error(f.error()));
  fd = ::open(f->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // errno is saved before close and unlink, either of which may overwrite it.
  const int err = errno;
  ::close(f->fd);
  ::unlink(f->path.c_str());
  if (fd < 0) return std::unexpected(storage::os_error(err));
  return fd;
}

std::vector<std::string> with_program(const fs::path& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  return args;
}

// Takes the first audio stream; the map has no "?", so a source without sound makes the run fail.
// faststart has the index moved to the front, so playback can begin before the whole file is read.
std::vector<std::string> audio_copy_args(const std::string& path, bool copy, const fs::path& out) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  auto in = input_args(path);
  a.insert(a.end(), in.begin(), in.end());
  for (const char* s : {"-map", "0:a:0", "-vn", "-c:a"}) a.emplace_back(s);
  if (copy) {
    a.emplace_back("copy");
  } else {
    for (const char* s : {"aac", "-b:a", "256k"}) a.emplace_back(s);
  }
  for (const char* s : {"-movflags", "+faststart", "-y"}) a.emplace_back(s);
  a.push_back(out.string());
  return a;
}

// The duration is asked for as bare text and must parse as one whole number. A stream without a
// length of its own gives "N/A", which answers none; from_chars also accepts "inf" and "nan",
// hence the finite test.
std::optional<double> video_duration(const fs::path& ffprobe, const std::string& path) {
  auto r = platform::run_collect(
      {ffprobe.string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=duration", "-of", "csv=p=0", file_input(path)},
      {.out = platform::Stream::Pipe, .err = platform::Stream::Null, .limit = std::nullopt});
  if (!r) return std::nullopt;
  std::string out = text::to_valid_utf8(r->out);
  std::string_view v = text::trim_unicode(out);
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d) || !(d > 0))
    return std::nullopt;
  return d;
}

}  // namespace

std::expected<std::string, std::string> audio_copy(lib::App& app, FfmpegState& state,
                                                   const std::string& path) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  auto dir = proxy_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const fs::path out = *dir / (proxy_name(path) + "a.m4a");
  const std::string answer = text::to_valid_utf8(out.string());
  if (whole_file(out)) return answer;
  auto held = lock_output(out);
  // Another call may have finished the file while this one waited for the lock; without the second
  // look it would be made twice.
  if (whole_file(out)) return answer;
  // The stream as it is first; encoded when the container refuses it.
  auto form = [&](bool copy) -> PartForm {
    // `copy` is captured by value because it is a parameter of the outer lambda, gone when the
    // form runs. The rest is by reference, so a form must not outlive this call.
    return [&, copy](const fs::path& part) {
      return run_quiet(with_program(t->ffmpeg, audio_copy_args(path, copy, part)));
    };
  };
  auto made = make_with_first(out, {form(true), form(false)});
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::unexpected(std::string(AUDIO_COPY_FAILED_TEXT));
  return answer;
}

std::expected<std::string, std::string> poster(lib::App& app, FfmpegState& state,
                                               const std::string& path) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  auto dir = media::media_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const fs::path out = *dir / (proxy_name(path) + "p.jpg");
  const std::string answer = text::to_valid_utf8(out.string());
  if (whole_file(out)) return answer;
  auto held = lock_output(out);
  if (whole_file(out)) return answer;
  // The frame at one second; the first frame of a shorter clip.
  auto form = [&](const char* at) -> PartForm {
    return [&, at](const fs::path& part) {
      std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-ss", at};
      auto in = input_args(path);
      a.insert(a.end(), in.begin(), in.end());
      for (const char* s : {"-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4", "-y"})
        a.emplace_back(s);
      a.push_back(part.string());
      return run_quiet(with_program(t->ffmpeg, a));
    };
  };
  auto made = make_with_first(out, {form("1"), form("0")});
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::unexpected(std::string(NO_FRAME_TEXT));
  return answer;
}

// Exit status 0 is not enough: a seek past the end can succeed without writing a frame, so the
// file is checked too. A start failure also comes back as false, so callers see one kind of
// failure.
bool strip_frame(const FrameContext& ctx, double t) {
  std::vector<std::string> a = {ctx.ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-ss",
                                fixed_text(t, 3)};
  auto in = input_args(ctx.source);
  a.insert(a.end(), in.begin(), in.end());
  for (const char* s : {"-frames:v", "1", "-an", "-vf"}) a.emplace_back(s);
  a.push_back("scale=-2:" + std::to_string(ctx.height));
  for (const char* s : {"-q:v", "5", "-y"}) a.emplace_back(s);
  a.push_back(ctx.file.string());
  auto ran = run_quiet(a);
  return ran && *ran && whole_file(ctx.file);
}

// Lists the times in the order they are to be tried, dropping one within a millisecond of an
// earlier entry. With t = 10 and a duration of 10 it gives 9.9, 9.5, 8 and 2; with t = 1 and no
// duration, 0.5 and 0, the second 0 being a duplicate. At t = 0 without a duration the list is
// empty.
std::vector<double> fallback_times(double t, std::optional<double> duration) {
  std::vector<double> out;
  auto take = [&](double c) {
    for (double d : out)
      if (std::fabs(d - c) < 0.001) return;
    out.push_back(c);
  };
  // For t = 30 in a 12-second video this gives 11.9, while 29.5, 28 and 22 would all still lie
  // past the end.
  if (duration && t > *duration - 0.05) take(std::max(*duration - 0.1, 0.0));
  for (double back : {0.5, 2.0, 8.0}) {
    double c = std::max(t - back, 0.0);
    if (c < t) take(c);
  }
  return out;
}

// Answers one entry per asked time, in the same order, with an empty string where no frame could
// be made, so entries match times by position. Only a failure before the loop fails the whole
// call.
std::expected<std::vector<std::string>, std::string> strip_frames(lib::App& app, FfmpegState& state,
                                                                  const std::string& path,
                                                                  const std::vector<double>& times,
                                                                  std::uint32_t height) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  const std::uint32_t h = std::clamp<std::uint32_t>(height, 16, 240);
  auto dir = proxy_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const fs::path folder = *dir / "_strip" / proxy_name(path);
  if (int err = storage::create_dir_all(folder); err != 0)
    return std::unexpected(storage::os_error(err));

  // Kept apart from `duration` because none is also a result: a video whose length cannot be read
  // is not probed again for each failed frame.
  bool measured = false;
  std::optional<double> duration;
  std::vector<std::string> entries;
  entries.reserve(times.size());
  for (double asked : times) {
    const double at = std::isfinite(asked) && asked > 0 ? asked : 0;
    const fs::path file =
        folder / (std::to_string(h) + "_" + std::to_string(millis_unsigned(at)) + ".jpg");
    if (whole_file(file)) {
      entries.push_back(text::to_valid_utf8(file.string()));
      continue;
    }
    auto held = lock_output(file);
    if (whole_file(file)) {
      entries.push_back(text::to_valid_utf8(file.string()));
      continue;
    }
    FrameContext ctx{t->ffmpeg, path, h, {}};
    // The asked time; then earlier times, the video's length measured once per call.
    PartForm asked_time = [&](const fs::path& part) -> std::expected<bool, std::string> {
      ctx.file = part;
      return strip_frame(ctx, at);
    };
    PartForm earlier_times = [&](const fs::path& part) -> std::expected<bool, std::string> {
      if (!measured) {
        duration = video_duration(t->ffprobe, path);
        measured = true;
      }
      ctx.file = part;
      // The file keeps the name of the asked time even when its frame comes from an earlier one,
      // so a later call finds it without trying again.
      for (double c : fallback_times(at, duration))
        if (strip_frame(ctx, c)) return true;
      return false;
    };
    auto made = make_with_first(file, {asked_time, earlier_times});
    if (made && *made)
      entries.push_back(text::to_valid_utf8(file.string()));
    else
      entries.emplace_back();
  }
  return entries;
}

namespace {

// The peaks of n equal buckets over the samples of a sound of `bytes` bytes, fed in pieces of any
// length: a sample split between two pieces is put together, an odd last byte never counts.
class PeakScan {
 public:
  // Rounds the byte count down to whole samples and keeps the step at one sample or more. For 80
  // bytes and 16 buckets there are 40 samples and a step of 2.5, so the buckets end at samples 2,
  // 5, 7, 10 and so on. With fewer samples than buckets, each sample fills one bucket and the rest
  // stay 0; with none, the result is an empty list.
  PeakScan(std::uint64_t bytes, std::uint64_t buckets)
      : n_(std::clamp(buckets, WAVEFORM_MIN, WAVEFORM_MAX)),
        samples_(bytes / 2),
        left_(samples_ * 2),
        step_(std::max(static_cast<double>(samples_) / static_cast<double>(n_), 1.0)) {
    if (samples_ > 0) levels_.assign(n_, 0.0f);
    end_ = bound(1);
  }

  bool full() const { return left_ == 0 || i_ >= n_; }

  void feed(std::span<const std::uint8_t> piece) {
    if (piece.size() > left_) piece = piece.first(static_cast<std::size_t>(left_));
    left_ -= piece.size();
    // Take pieces of 3 and 5 bytes: the first gives one sample and keeps its third byte, the
    // second joins that byte with its own first and then gives two more samples.
    if (carried_ && !piece.empty()) {
      const std::uint8_t two[2] = {carry_, piece[0]};
      take(two, 2);
      carried_ = false;
      piece = piece.subspan(1);
    }
    const std::size_t whole = piece.size() & ~static_cast<std::size_t>(1);
    take(piece.data(), whole);
    if (whole < piece.size()) {
      carry_ = piece[whole];
      carried_ = true;
    }
  }

  // A bucket is stored when the first sample after it arrives, and nothing follows the last one,
  // so it is stored here. The levels are moved out: call this once, after the last feed.
  std::vector<float> finish() {
    if (samples_ > 0 && i_ < n_) levels_[i_] = level(peak_);
    return std::move(levels_);
  }

 private:
  static float level(std::uint32_t peak) {
    return std::min(static_cast<float>(peak) * (1.0f / 32768.0f), 1.0f);
  }

  // The sample index where bucket i begins and the one before it ends. Converting a double of 2^64
  // or more to this integer type is undefined, so such a value is replaced before the cast.
  std::uint64_t bound(std::uint64_t i) const {
    double v = static_cast<double>(i) * step_;
    std::uint64_t b = v >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    return std::min(b, samples_);
  }

  void take(const std::uint8_t* p, std::size_t len) {
    for (std::size_t o = 0; o < len; o += 2, ++k_) {
      while (i_ < n_ && k_ >= end_) {
        levels_[i_] = level(peak_);
        peak_ = 0;
        ++i_;
        end_ = bound(i_ + 1);
      }
      if (i_ >= n_) return;
      const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[o]) |
                                               (static_cast<std::uint16_t>(p[o + 1]) << 8));
      // The absolute value is taken in 32 bits because 16 signed bits cannot hold 32768, the peak
      // of the lowest sample, which level() turns into exactly 1.
      peak_ = std::max(peak_, static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(s))));
    }
  }

  // Members are initialised in this order, and left_ and step_ are computed from those above them,
  // so the order must stay.
  const std::uint64_t n_, samples_;
  std::uint64_t left_;
  const double step_;
  std::vector<float> levels_;
  std::uint64_t i_ = 0, end_ = 0, k_ = 0;
  std::uint32_t peak_ = 0;
  std::uint8_t carry_ = 0;
  bool carried_ = false;
};

}  // namespace

// fd must already stand at the first byte that is not in `held`; it is read from there and left
// open for the caller. If it ends before `bytes` are read, the buckets not reached stay 0.
std::expected<std::vector<float>, int> bucket_peaks(std::span<const std::uint8_t> held, int fd,
                                                    std::uint64_t bytes, std::uint64_t buckets) {
  PeakScan scan(bytes, buckets);
  scan.feed(held);
  if (fd >= 0) {
    std::vector<std::uint8_t> buf(1 << 16);
    while (!scan.full()) {
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(errno);
      if (got == 0) break;
      scan.feed({buf.data(), static_cast<std::size_t>(got)});
    }
  }
  return scan.finish();
}

// Widening the float directly would bring its binary tail along: 0.1f would print as
// 0.10000000149011612. Going through its shortest text and back gives the double 0.1.
json level_json(float level) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, level);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Collects all the samples before any bucket is filled, since the width of a bucket depends on
// their total number.
std::expected<json, std::string> waveform(FfmpegState& state, const std::string& path,
                                          std::uint64_t buckets) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  std::vector<std::string> argv = {t->ffmpeg.string(), "-v", "error"};
  auto in = input_args(path);
  argv.insert(argv.end(), in.begin(), in.end());
  for (const char* s : {"-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"}) argv.emplace_back(s);
  auto child = platform::Child::spawn(argv, platform::Stream::Pipe, platform::Stream::Pipe);
  if (!child) return std::unexpected(storage::os_error(child.error()));
  std::string err_text;
  // Error output needs a thread of its own: left unread, it could block ffmpeg on a full pipe
  // while this thread waits for samples. Past about 1 MiB the text is dropped but still read.
  // err_text belongs to the thread until the join.
  std::thread err_reader([fd = child->take_err(), &err_text] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (err_text.size() < (1 << 20)) err_text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  // The samples are read straight from the pipe into memory, which is only touched as far as
  // they come; a sound longer than that holds (over a quarter of an hour) goes on into an unnamed
  // scratch file, so an hour never sits in memory whole.
  const storage::PageBuffer held(WAVEFORM_HELD, std::nothrow);
  std::size_t in_memory = 0;
  std::uint64_t bytes = 0;
  int scratch = -1;
  std::optional<std::string> failed;
  {
    const int out = child->take_out();
    // ffmpeg writes its samples a few hundred bytes at a time: a reader woken for each write
    // costs both sides a switch per write. The pipe is made larger, and after a short read the
    // reader lets it fill for a moment (ffmpeg needs far longer than that to fill it).
    (void)::fcntl(out, F_SETPIPE_SZ, 1 << 20);
    constexpr std::size_t kShort = std::size_t{64} << 10;
    std::vector<char> spill;
    for (;;) {
      // The buffer is allocated without throwing; if that failed, all samples take the scratch
      // file route.
      const bool to_memory = held && in_memory < held.size();
      if (!to_memory && spill.empty()) spill.resize(1 << 16);
      char* into = to_memory ? held.chars() + in_memory : spill.data();
      const std::size_t room = to_memory ? held.size() - in_memory : spill.size();
      ssize_t n = ::read(out, into, std::min<std::size_t>(room, 1 << 20));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto got = static_cast<std::size_t>(n);
      if (got < kShort) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (failed) continue;  // drained, so ffmpeg does not stall on a full pipe
      if (to_memory) {
        in_memory += got;
      } else {
        if (scratch < 0) {
          auto made = scratch_file();
          if (!made) {
            failed = made.error();
            continue;
          }
          scratch = *made;
        }
        if (int err = storage::write_all(scratch, {into, got})) {
          failed = storage::os_error(err);
          continue;
        }
      }
      bytes += got;
    }
    ::close(out);
  }
  // Waiting comes after the output has been drained; the other way round, ffmpeg could block on a
  // full pipe and not exit.
  platform::Exit exit = child->wait();
  err_reader.join();
  auto close_scratch = [&] {
    if (scratch >= 0) ::close(scratch);
  };
  if (!exit.success()) {
    close_scratch();
    return std::unexpected(std::string(text::trim_unicode(text::to_valid_utf8(err_text))));
  }
  if (failed) {
    close_scratch();
    return std::unexpected(*failed);
  }
  // Writing left the offset at the end of the file, and bucket_peaks reads from the current
  // offset.
  if (scratch >= 0) ::lseek(scratch, 0, SEEK_SET);
  auto levels = bucket_peaks({held.bytes(), in_memory}, scratch, bytes, buckets);
  close_scratch();
  if (!levels) return std::unexpected(storage::os_error(levels.error()));
  json arr = json::array();
  arr.get_ref<json::array_t&>().reserve(levels->size());
  for (float l : *levels) arr.push_back(level_json(l));
  return arr;
}

std::expected<std::string, std::string> ffmpeg_audio_copy(lib::App& app, FfmpegState& state,
                                                          std::string path) {
  return audio_copy(app, state, path);
}

std::expected<std::string, std::string> ffmpeg_poster(lib::App& app, FfmpegState& state,
                                                      std::string path) {
  return poster(app, state, path);
}

std::expected<std::vector<std::string>, std::string> ffmpeg_strip_frames(lib::App& app,
                                                                         FfmpegState& state,
                                                                         std::string path,
                                                                         std::vector<double> times,
                                                                         std::uint32_t height) {
  return strip_frames(app, state, path, times, height);
}

std::expected<json, std::string> ffmpeg_waveform(FfmpegState& state, std::string path,
                                                 std::uint64_t buckets) {
  return waveform(state, path, buckets);
}

}  // namespace ffmpeg
