#pragma once
// Child processes: started without a shell in a process group of their own, fed and read through
// pipes, waited for with or without a time limit, and killed with their whole group.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out;
};

// Runs argv[0] looked up on PATH (no shell), standard input from /dev/null, standard error
// discarded. Nothing when the program cannot be started.
std::optional<ProcessResult> run_capture(const std::vector<std::string>& argv);

// Where a child's standard output or error output goes.
enum class Stream { Null, Pipe };

// How a child ended.
struct Exit {
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool success() const { return status == 0; }
};

// A started child. It is the leader of its own process group, so a kill reaches whatever it
// started in turn. Dropping a child that still runs kills its group and reaps it: no child of
// this process outlives the object that started it.
class Child {
 public:
  // Starts argv[0] (looked up on PATH when it holds no "/"), standard input from /dev/null
  // unless `in` is a pipe, signals at their defaults, in the folder `dir` when it is given (a
  // relative argv[0] is then found from there). The error number when it cannot be started.
  static std::expected<Child, int> spawn(const std::vector<std::string>& argv,
                                         Stream out = Stream::Null, Stream err = Stream::Null,
                                         Stream in = Stream::Null,
                                         const std::filesystem::path& dir = {});

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The pipe ends; the caller takes them over (and closes them), -1 when none. Write to the
  // input through write_input.
  int take_in();
  int take_out();
  int take_err();

  enum class Poll { Running, Ended, Failed };
  // Asks without blocking; on Ended the exit is in `exit`, on Failed the error number in `err`.
  // With `end_group`, whatever the child started and left in its group gets SIGKILL before the
  // child is reaped: until then its id cannot name anyone else's group.
  Poll try_wait(Exit& exit, int& err, bool end_group = false);
  // Blocks until the child has ended, retrying when interrupted.
  Exit wait();
  // SIGKILL to the child's whole process group and to the child itself, should it have left
  // the group (nothing once it has been reaped: an empty group's id may be a stranger's).
  void kill_group();

 private:
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  void reset();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// A run to the end with both outputs read while it runs, so neither pipe can fill up.
struct Collected {
  Exit exit;
  std::string out;
  std::string err;
  bool timed_out = false;  // the limit passed: the group was killed
};
struct CollectOptions {
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;
  // No limit when absent.
  std::optional<std::chrono::milliseconds> limit;
};
std::expected<Collected, int> run_collect(const std::vector<std::string>& argv,
                                          const CollectOptions& options = {});

// Writes all of `bytes` to a child's input pipe, after partial writes and interruptions: 0, or
// the error number. A child that has gone gives EPIPE, never SIGPIPE: the signal is held back on
// the calling thread for the write and taken back when it came.
int write_input(int fd, std::span<const std::uint8_t> bytes);

// A peer that stops reading then ends only its own connection (the write fails with EPIPE)
// instead of the whole process. Called first at start, before any thread exists, so that every
// thread shares it; children get the default back when they start.
void ignore_broken_pipes();

// Every child still running gets SIGKILL to its group and to itself (the exit clean-up).
void kill_all_children();
// How often kill_all_children has run: work that starts children again looks before it does.
std::uint64_t kill_all_count();
// How many children have been started in this process (tests and benchmarks).
std::uint64_t spawn_count();

}  // namespace platform
