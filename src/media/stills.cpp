#include "src/media/stills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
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

std::vector<std::string> with_program(const fs::path& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  return args;
}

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
  if (whole_file(out)) return answer;
  // The stream as it is first; encoded when the container refuses it.
  auto form = [&](bool copy) -> PartForm {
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

std::vector<double> fallback_times(double t, std::optional<double> duration) {
  std::vector<double> out;
  auto take = [&](double c) {
    for (double d : out)
      if (std::fabs(d - c) < 0.001) return;
    out.push_back(c);
  };
  if (duration && t > *duration - 0.05) take(std::max(*duration - 0.1, 0.0));
  for (double back : {0.5, 2.0, 8.0}) {
    double c = std::max(t - back, 0.0);
    if (c < t) take(c);
  }
  return out;
}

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

std::expected<std::vector<float>, int> bucket_peaks(int fd, std::uint64_t bytes,
                                                    std::uint64_t buckets) {
  const std::uint64_t n = std::clamp(buckets, WAVEFORM_MIN, WAVEFORM_MAX);
  const std::uint64_t samples = bytes / 2;
  std::vector<float> levels;
  if (samples == 0) return levels;
  levels.assign(n, 0.0f);
  const double step = std::max(static_cast<double>(samples) / static_cast<double>(n), 1.0);
  auto bound = [&](std::uint64_t i) {
    double v = static_cast<double>(i) * step;
    std::uint64_t b = v >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    return std::min(b, samples);
  };
  auto level = [](std::uint32_t peak) {
    return std::min(static_cast<float>(peak) * (1.0f / 32768.0f), 1.0f);
  };
  std::uint64_t i = 0;
  std::uint64_t end = bound(1);
  std::uint32_t peak = 0;
  std::uint64_t k = 0;
  // Whole samples only: an odd last byte is never read.
  std::uint64_t left = samples * 2;
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t carry = 0;  // the first byte of a sample that a read split
  while (left > 0 && i < n) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() - carry));
    ssize_t got = ::read(fd, buf.data() + carry, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    left -= static_cast<std::uint64_t>(got);
    const std::size_t have = carry + static_cast<std::size_t>(got);
    const std::size_t whole = have & ~static_cast<std::size_t>(1);
    for (std::size_t o = 0; o < whole; o += 2, ++k) {
      while (i < n && k >= end) {
        levels[i] = level(peak);
        peak = 0;
        ++i;
        end = bound(i + 1);
      }
      if (i >= n) break;
      const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(buf[o]) |
                                               (static_cast<std::uint16_t>(buf[o + 1]) << 8));
      peak = std::max(peak, static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(s))));
    }
    carry = have - whole;
    if (carry) buf[0] = buf[whole];
  }
  if (i < n) levels[i] = level(peak);
  return levels;
}

json level_json(float level) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, level);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

std::expected<json, std::string> waveform(FfmpegState& state, const std::string& path,
                                          std::uint64_t buckets) {
  auto t = tools(state);
  if (!t) return std::unexpected(t.error());
  auto dir = temp_dir();
  if (!dir) return std::unexpected(dir.error());
  // The decoded sound goes to an unlinked scratch file, not to memory: an hour is 57.6 MB.
  int scratch = ::open(dir->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (scratch < 0) {
    // A file system without unnamed files: a fresh name, opened again to read and unlinked.
    auto f = storage::create_unique(*dir, "vorn-wave-", ".raw");
    if (!f) return std::unexpected(storage::os_error(f.error()));
    scratch = ::open(f->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    const int err = errno;
    ::close(f->fd);
    ::unlink(f->path.c_str());
    if (scratch < 0) return std::unexpected(storage::os_error(err));
  }
  std::vector<std::string> argv = {t->ffmpeg.string(), "-v", "error"};
  auto in = input_args(path);
  argv.insert(argv.end(), in.begin(), in.end());
  for (const char* s : {"-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"}) argv.emplace_back(s);
  auto child = platform::Child::spawn(argv, platform::Stream::Pipe, platform::Stream::Pipe);
  if (!child) {
    ::close(scratch);
    return std::unexpected(storage::os_error(child.error()));
  }
  std::string err_text;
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
  std::uint64_t bytes = 0;
  int write_err = 0;
  {
    const int out = child->take_out();
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(out, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (write_err == 0) {
        write_err = storage::write_all(scratch, {buf.data(), static_cast<std::size_t>(n)});
        if (write_err == 0) bytes += static_cast<std::uint64_t>(n);
      }
    }
    ::close(out);
  }
  platform::Exit exit = child->wait();
  err_reader.join();
  if (!exit.success()) {
    ::close(scratch);
    return std::unexpected(std::string(text::trim_unicode(text::to_valid_utf8(err_text))));
  }
  if (write_err != 0) {
    ::close(scratch);
    return std::unexpected(storage::os_error(write_err));
  }
  ::lseek(scratch, 0, SEEK_SET);
  auto levels = bucket_peaks(scratch, bytes, buckets);
  ::close(scratch);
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
