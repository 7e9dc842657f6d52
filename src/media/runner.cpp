/*
 * Runs ffmpeg and other child programs to their end while separate threads drain their pipes.
 * run_with_progress checks the output against the inputs, moves a long graph to a file, begins the
 * job and spawns the child; one thread then turns progress lines into job events while another
 * collects error lines for the failure text and log. run_watched is the shorter path that just
 * captures both streams. Both wait in wait_or_cancel on the calling thread, then kill the child's
 * group, then join the readers, and touch what the readers gathered after those joins.
 */
#include "src/media/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/media/progress.h"
#include "src/platform/process.h"
#include "src/store/storage.h"

namespace fs = std::filesystem;

namespace ffmpeg {
namespace {

// A line longer than this keeps only its start: a chatty program cannot grow memory unbounded.
constexpr std::size_t kLineCap = 16 * 1024;

// Device and inode together identify a file, so different spellings of a path and hard links to
// one file compare equal, which comparing path text would miss.
struct FileId {
  dev_t dev;
  ino_t ino;
};
// stat follows symbolic links, so a link gets the identity of its target. Any failure gives
// nothing, not just a missing file.
std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The inputs named after "-i", with the "file:" prefix taken off.
std::vector<fs::path> inputs_of(const std::vector<std::string>& args) {
  std::vector<fs::path> out;
  // Stopping one short of the end means a trailing "-i" without a value is ignored instead of read
  // past the list. "-i", "file:/a/b.mov" yields "/a/b.mov".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-i") continue;
    std::string_view v = args[i + 1];
    if (v.starts_with("file:")) v.remove_prefix(5);
    out.emplace_back(std::string(v));
  }
  return out;
}

// The error_code overload does not throw, and its result is dropped: a failed cleanup must not
// replace the outcome of the run itself.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

struct Waited {
  platform::Exit exit;
  bool cancelled = false;
  std::optional<std::string> error;
};
// Waits for the child, killing its group once the flag is set. `ended` turns true when its
// output is closed: it is ending, so the waits get short, without spinning.
Waited wait_or_cancel(platform::Child& child, const std::atomic<bool>* flag,
                      const std::atomic<bool>& ended) {
  Waited w;
  for (;;) {
    // The flag is tested before the child's state, so a child that ends at the moment of
    // cancellation is reported as cancelled.
    if (flag && flag->load()) {
      w.cancelled = true;
      child.kill_group();
      // The wait after the kill reaps the child, so no zombie is left behind.
      w.exit = child.wait();
      return w;
    }
    int err = 0;
    auto poll = child.try_wait(w.exit, err);
    if (poll == platform::Child::Poll::Ended) return w;
    if (poll == platform::Child::Poll::Failed) {
      w.error = storage::os_error(err);
      return w;
    }
    // Sampled once per round: while it is false, the closing of the output cuts the 100 ms nap
    // short. Once it is true, that condition is dropped from the predicate, since it would hold at
    // once and turn the loop into a busy spin; the 5 ms naps take over.
    const bool ending = ended.load();
    nap(std::chrono::milliseconds(ending ? 5 : 100),
        [&] { return (flag && flag->load()) || (!ending && ended.load()); });
  }
}

// Reads until end of file and closes the descriptor. A read interrupted by a signal is retried;
// any other error counts as the end, keeping what has arrived.
void read_all(int fd, std::string& sink) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

// Rewrites args in place, so it has to run before the final argument vector is copied from them.
// The option and its value change together, after the file is completely written; if any step
// fails, the graph stays inline. A graph of exactly INLINE_GRAPH_MAX bytes also stays inline.
GraphFile::GraphFile(std::vector<std::string>& args, FfmpegState& state) {
  const std::string script_opt = [&] {
    auto cached = state.cached_tools();
    return cached ? cached->script_opt : std::string("-filter_complex_script");
  }();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-filter_complex") continue;
    if (args[i + 1].size() > INLINE_GRAPH_MAX) {
      if (auto dir = temp_dir()) {
        if (auto f = storage::create_unique(*dir, "vorn-graph-", ".txt")) {
          int err = storage::write_all(f->fd, args[i + 1]);
          // close can report a write error that came late, so it counts as a failure too, unless
          // write_all already supplied an earlier error.
          if (::close(f->fd) != 0 && err == 0) err = errno;
          if (err == 0) {
            path_ = f->path;
            args[i] = script_opt;
            args[i + 1] = f->path.string();
          } else {
            remove_quietly(f->path);
          }
        }
      }
    }
    // Just the first "-filter_complex" is considered, whether or not it was moved.
    break;
  }
}

// Clearing the path makes a second call do nothing, so the destructor may follow an explicit drop.
void GraphFile::drop() {
  if (path_) remove_quietly(*path_);
  path_.reset();
}

// A nonzero exit status is not an error here: it comes back in Watched for the caller to judge.
// The error side is for cancellation, a failed spawn and a failed wait.
std::expected<Watched, std::string> run_watched(const std::vector<std::string>& argv,
                                                const CancelFlag& flag) {
  if (flag && flag->load()) return std::unexpected(std::string(CANCELLED_TEXT));
  auto child = platform::Child::spawn(argv, platform::Stream::Pipe, platform::Stream::Pipe);
  if (!child) return std::unexpected(storage::os_error(child.error()));
  Watched out;
  // Counts the streams still open. The reader that brings it to zero sets `ended` and wakes the
  // waiting thread, so one stream closing early does not start the short naps.
  std::atomic<int> open_pipes{2};
  std::atomic<bool> ended{false};
  auto reader = [&](int fd, std::string& sink) {
    // The threads refer to locals of run_watched, so both must be joined before the function
    // returns on any path after this.
    return std::thread([fd, &sink, &open_pipes, &ended] {
      read_all(fd, sink);
      if (--open_pipes == 0) {
        ended.store(true);
        wake_runs();
      }
    });
  };
  std::thread out_reader = reader(child->take_out(), out.out);
  std::thread err_reader = reader(child->take_err(), out.err);
  Waited w = wait_or_cancel(*child, flag.get(), ended);
  // A grandchild may have inherited the write ends of the pipes; unless it is killed as well, the
  // readers see no end of file and the joins block.
  child->kill_group();
  out_reader.join();
  err_reader.join();
  if (w.cancelled) return std::unexpected(std::string(CANCELLED_TEXT));
  if (w.error) return std::unexpected(*w.error);
  out.exit = w.exit;
  return out;
}

// ffmpeg applies an option to the next file named, so the whitelist must stand before "-i".
std::vector<std::string> input_args(std::string_view path) {
  return {"-protocol_whitelist", "file", "-i", file_input(path)};
}

std::vector<std::string> media_input_args(std::string_view path) {
  return {"-protocol_whitelist",       "file", "-format_whitelist",
          std::string(MEDIA_DEMUXERS), "-i",   file_input(path)};
}

void read_lines(int fd, const std::function<void(std::string&&)>& line) {
  char buf[8192];
  // Carries an unfinished line from one read to the next.
  std::string pending;
  bool over = false;  // the current line passed the cap
  auto flush = [&] {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    // Converted when the line is complete, so a multi-byte character split between two reads is
    // joined before it is checked.
    line(text::to_valid_utf8(pending));
    pending.clear();
    over = false;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!over) {
        // With 16380 bytes pending, room is 4: a piece of 10 bytes adds its first 4 and sets
        // `over`, and the rest is skipped up to the newline. A line of exactly kLineCap bytes is
        // kept whole.
        std::size_t room = kLineCap - std::min(kLineCap, pending.size());
        pending.append(piece.substr(0, room));
        over = piece.size() > room;
      }
      if (nl == std::string_view::npos) break;
      flush();
      chunk.remove_prefix(nl + 1);
    }
  }
  // Delivers a last line that has no newline. Empty lines in the middle are still passed on, as
  // empty strings.
  if (!pending.empty()) flush();
  ::close(fd);
}

bool meaningful_line(std::string_view line) {
  std::string_view t = text::trim_unicode(line);
  if (t.empty() || t.starts_with("frame=")) return false;
  static constexpr std::string_view kNoise[] = {"Task finished with error code",
                                                "Terminating thread with return code",
                                                "Could not open encoder before EOF",
                                                "Conversion failed",
                                                "Press [q]",
                                                "Last message repeated"};
  // Searched anywhere in the line, because ffmpeg may put a bracketed component name before the
  // message.
  for (auto n : kNoise)
    if (t.find(n) != std::string_view::npos) return false;
  return true;
}

std::vector<std::string> meaningful_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (meaningful_line(l)) out.push_back(l);
  return out;
}

// Shows the first ten useful lines and a count of the others: of 14, ten are joined and the last
// row counts 4.
std::string error_tail(const std::vector<std::string>& lines) {
  std::vector<std::string> useful = meaningful_lines(lines);
  std::string out;
  auto join = [&](auto begin, auto end) {
    for (auto it = begin; it != end; ++it) {
      if (!out.empty()) out += '\n';
      out += *it;
    }
  };
  if (!useful.empty()) {
    std::size_t shown = std::min<std::size_t>(10, useful.size());
    join(useful.begin(), useful.begin() + static_cast<std::ptrdiff_t>(shown));
    if (useful.size() > 10) out += "\n… ещё " + std::to_string(useful.size() - 10) + " строк";
    return out;
  }
  // With no useful line, the last six raw lines serve instead: 9 lines start at index 3, while 4
  // lines start at 0, the test keeping the unsigned subtraction from wrapping.
  std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  join(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  return out;
}

// Gives nothing when no storage root is set, the folder cannot be made or the write fails;
// failed_run_text then leaves out the log's path. The file name is fixed, so each log written
// replaces the one before.
std::optional<std::string> write_error_log(const std::vector<std::string>& args,
                                           const std::vector<std::string>& lines) {
  auto config = storage::read_config();
  if (!config.storage_root) return std::nullopt;
  fs::path dir = fs::path(*config.storage_root) / "files" / "_export";
  if (storage::create_dir_all(dir) != 0) return std::nullopt;
  std::string body = "ffmpeg";
  for (const auto& a : args) body += " " + a;
  body += "\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) body += '\n';
    body += lines[i];
  }
  body += '\n';
  fs::path file = dir / "last-render-error.log";
  if (!storage::atomic_write(file, body)) return std::nullopt;
  return text::to_valid_utf8(file.string());
}

std::string failed_run_text(std::string_view tail, const std::optional<std::string>& log) {
  std::string message(FAILED_TEXT);
  message += "\n\nТехнические строки:\n";
  message += tail.empty() ? EXITED_WITH_ERROR_TEXT : tail;
  if (log) message += "\n\nПолный протокол: " + *log;
  return message;
}

std::expected<void, std::string> run_with_progress(lib::App& app, FfmpegState& state,
                                                   const fs::path& ffmpeg,
                                                   std::vector<std::string> args, double duration,
                                                   const std::string& job,
                                                   std::optional<fs::path> output,
                                                   const Finish& finish, Attempt attempt) {
  // Only a file this run makes may be deleted after it; and ffmpeg must never write over the
  // file it reads.
  bool output_is_new = false;
  if (output) {
    auto out_id = file_id(*output);
    output_is_new = !out_id;
    struct stat st {};
    // stat fails on a dangling link although the name is taken. lstat sees the link itself, so an
    // entry that was there before the run is not deleted afterwards.
    if (::lstat(output->c_str(), &st) == 0) output_is_new = false;
    if (out_id)
      for (const fs::path& in : inputs_of(args)) {
        auto in_id = file_id(in);
        if (in_id && in_id->dev == out_id->dev && in_id->ino == out_id->ino)
          return std::unexpected(std::string(SAME_FILE_TEXT) +
                                 text::to_valid_utf8(output->string()));
      }
  }

  // Comes after the input check, so a refusal leaves no file behind, and before argv is built,
  // which must see the rewritten arguments.
  GraphFile graph(args, state);
  auto drop_graph = [&] { graph.drop(); };

  CancelFlag flag = begin_job(state, job);
  if (flag->load()) {
    // Cancelled between two runs of a held job: nothing more starts.
    end_job(state, job);
    drop_graph();
    return emit_done(app, job, std::unexpected(std::string(CANCELLED_TEXT)));
  }
  std::vector<std::string> argv;
  // Six more: the program's path and the five progress arguments.
  argv.reserve(args.size() + 6);
  argv.push_back(ffmpeg.string());
  argv.insert(argv.end(), args.begin(), args.end());
  // "-progress pipe:1" writes key=value lines to standard output for progress_reader, and
  // "-nostats" keeps the running status line out of the error output.
  for (const char* a : {"-progress", "pipe:1", "-nostats", "-stats_period", "0.3"})
    argv.push_back(a);
  auto child = platform::Child::spawn(argv, platform::Stream::Pipe, platform::Stream::Pipe);
  if (!child) {
    end_job(state, job);
    drop_graph();
    return std::unexpected(storage::os_error(child.error()));
  }

  std::vector<std::string> kept;
  std::string tail;
  std::thread err_reader([fd = child->take_err(), &kept, &tail] {
    std::vector<std::string> lines;
    read_lines(fd, [&](std::string&& l) {
      // Lines past the limit are still read and dropped; if reading stopped, the child could block
      // on a full pipe.
      if (lines.size() < KEPT_LINES) lines.push_back(std::move(l));
    });
    tail = error_tail(lines);
    kept = std::move(lines);
  });
  std::atomic<bool> output_ended{false};
  std::thread progress_reader([fd = child->take_out(), &app, &job, duration, &output_ended] {
    read_lines(fd, [&](std::string&& l) {
      if (!l.starts_with("out_time_us=")) return;
      // 12 is the length of "out_time_us=". The value 2500000 becomes 2.5 seconds for ratio_of; a
      // value that is not entirely a number is skipped without an event.
      std::string_view v = text::trim_unicode(std::string_view(l).substr(12));
      double us = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), us);
      if (ec != std::errc() || end != v.data() + v.size()) return;
      double ratio = ratio_of(us / 1e6, duration, job_stage(job).value_or(Stage{}));
      set_job_ratio(job, ratio);
      emit_progress(app, {job, job_encoder(job), ratio, false, std::nullopt});
    });
    output_ended.store(true);
    wake_runs();
  });

  Waited waited = wait_or_cancel(*child, flag.get(), output_ended);
  const bool cancelled = waited.cancelled;
  const std::optional<std::string>& wait_error = waited.error;
  const platform::Exit& exit = waited.exit;
  // Whatever the child left running in its group would hold the pipes open.
  child->kill_group();
  progress_reader.join();
  err_reader.join();
  // Placed after the joins, so the progress reader makes no call for this job once it has ended.
  end_job(state, job);

  const bool trial = attempt == Attempt::Trial;
  std::expected<void, std::string> result;
  // Cancellation is tested first because a killed child also exits without success and would
  // otherwise be reported as a failed render.
  if (cancelled) {
    if (output && output_is_new) remove_quietly(*output);
    result = std::unexpected(std::string(CANCELLED_TEXT));
  } else if (wait_error) {
    result = std::unexpected(*wait_error);
  } else if (!exit.success()) {
    if (output && output_is_new) remove_quietly(*output);
    result =
        std::unexpected(failed_run_text(tail, trial ? std::nullopt : write_error_log(args, kept)));
  }
  if (result && finish) result = finish();
  // A cancelled trial does send the final event, unlike one that merely failed.
  if (!trial || result || cancelled) result = emit_done(app, job, std::move(result));
  drop_graph();
  return result;
}

}  // namespace ffmpeg
