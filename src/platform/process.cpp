/*
 * Starts children with posix_spawn, keeps their pids in one locked set, and ends them by process
 * group. spawn builds the pipes and attributes and records the pid; run_collect drains the pipes
 * with poll and then waits. try_wait and wait first see the end with WNOWAIT, which keeps the pid
 * reserved, and reap it only under the lock. kill_group and kill_all_children signal under that
 * same lock, so reaping and killing cannot overlap.
 */
#include "src/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "src/core/fileio.h"

extern char** environ;

namespace platform {
namespace {

// Children started and not yet reaped. A pid stays in the set until it is reaped under the
// set's lock, so a group kill never reaches a pid the system has handed to someone else.
std::mutex g_live_mu;
std::set<pid_t> g_live;
std::atomic<std::uint64_t> g_spawns{0};

// Resetting to -1 makes a second call harmless; drop_pipes relies on this after some ends are
// already closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps a child known to have ended and forgets it.
Exit reap_locked(pid_t pid) {
  // The caller holds g_live_mu: waitpid frees the pid for reuse, so the erase has to follow before
  // a killer can read the set.
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  g_live.erase(pid);
  Exit e;
  // An exit with code 3 gives status 3 and signal 0; a death by SIGKILL leaves status at -1 and
  // sets signal to 9.
  if (WIFEXITED(st)) {
    e.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    e.signal = WTERMSIG(st);
  }
  return e;
}

}  // namespace

std::expected<Child, int> Child::spawn(const std::vector<std::string>& argv, Stream out, Stream err,
                                       Stream in, const std::filesystem::path& dir) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(ENOENT);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto drop_pipes = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // O_CLOEXEC keeps these ends out of children that other threads start meanwhile; a stray copy of
  // a write end would hold back end-of-file. The dup2 copies made below do not carry the flag.
  if ((in == Stream::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (out == Stream::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (err == Stream::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // Saved first, since the closes in drop_pipes may change errno.
    int e = errno;
    drop_pipes();
    return std::unexpected(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in == Stream::Pipe)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out == Stream::Pipe)
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err == Stream::Pipe)
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, before the program is executed, so a relative argv[0]
  // with a slash resolves from the new folder.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  // A blocked mask and ignored signals survive exec. Without these two settings a child would
  // inherit the SIGPIPE ignored by ignore_broken_pipes.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, which is what makes kill(-pid)
  // reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = 0;
  {
    // Under the lock, so the exit clean-up never misses a child that is just starting.
    std::lock_guard lock(g_live_mu);
    if (argv[0].find('/') == std::string::npos)
      rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    else
      rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    if (rc == 0) g_live.insert(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent gives up the child's ends. If it kept a write end, reading the output would never
  // reach end-of-file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    drop_pipes();
    return std::unexpected(rc);
  }
  g_spawns.fetch_add(1);
  return Child(pid, in_pipe[1], out_pipe[0], err_pipe[0]);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), err_(other.err_) {
  // The emptied source owns nothing, so its destructor neither kills the child nor closes the
  // pipes.
  other.pid_ = -1;
  other.in_ = other.out_ = other.err_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = other.pid_;
    in_ = other.in_;
    out_ = other.out_;
    err_ = other.err_;
    other.pid_ = -1;
    other.in_ = other.out_ = other.err_ = -1;
  }
  return *this;
}

Child::~Child() {
  reset();
}

// The kill has to precede wait, which blocks until the child has ended.
void Child::reset() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    kill_group();
    wait();
  }
  pid_ = -1;
}

// Leaves -1 behind, so reset no longer closes the descriptor the caller now owns.
int Child::take_in() {
  int fd = in_;
  in_ = -1;
  return fd;
}

int Child::take_out() {
  int fd = out_;
  out_ = -1;
  return fd;
}

int Child::take_err() {
  int fd = err_;
  err_ = -1;
  return fd;
}

Child::Poll Child::try_wait(Exit& exit, int& err, bool end_group) {
  if (pid_ <= 0) {
    err = ECHILD;
    return Poll::Failed;
  }
  siginfo_t info{};
  int rc;
  do {
    // With WNOHANG, a child still running leaves si_pid at 0, and that tells Running from Ended
    // below.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    err = errno;
    return Poll::Failed;
  }
  if (info.si_pid == 0) return Poll::Running;
  std::lock_guard lock(g_live_mu);
  if (end_group) ::kill(-pid_, SIGKILL);
  exit = reap_locked(pid_);
  pid_ = -1;
  return Poll::Ended;
}

Exit Child::wait() {
  if (pid_ <= 0) return {};
  siginfo_t info{};
  // The blocking part runs without the lock; holding it here would stall every spawn and kill
  // until this child ended.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(g_live_mu);
  Exit e = reap_locked(pid_);
  pid_ = -1;
  return e;
}

void Child::kill_group() {
  std::lock_guard lock(g_live_mu);
  // The set is checked under the lock, so the pid still belongs to this child when the signals go
  // out.
  if (pid_ > 0 && g_live.count(pid_)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

std::expected<Collected, int> run_collect(const std::vector<std::string>& argv,
                                          const CollectOptions& options) {
  auto child = Child::spawn(argv, options.out, options.err);
  if (!child) return std::unexpected(child.error());
  Collected result;
  int fds[2] = {child->take_out(), child->take_err()};
  std::string* sinks[2] = {&result.out, &result.err};
  using Clock = std::chrono::steady_clock;
  const auto deadline = options.limit ? Clock::now() + *options.limit : Clock::time_point::max();
  char buf[8192];
  // A stream that is not a pipe starts at -1 and is skipped; with neither piped the loop does not
  // run.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfd[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        pfd[n] = {fds[i], POLLIN, 0};
        // Maps a poll slot back to its stream: once output is closed, slot 0 holds the error pipe
        // and which[0] is 1.
        which[n++] = i;
      }
    int wait_ms = -1;
    if (options.limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // The cast cuts fractions, so one is added: 1.6 ms left becomes 1, then a wait of 2. The cap
      // keeps the value within int; a limit of 90 s simply takes another turn after 60 s.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    }
    int rc = ::poll(pfd, n, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up is read too: bytes still in the pipe come first, then the 0 that closes it.
      if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        close_fd(fds[i]);
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  if (!result.timed_out && options.limit) {
    // Both outputs closed: the child is ending; it still gets the rest of its time to do so.
    Exit e;
    int err = 0;
    // wait has no time limit, so the end is polled for every 5 ms until the deadline.
    while (true) {
      auto poll = child->try_wait(e, err);
      if (poll != Child::Poll::Running) break;
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      ::usleep(5'000);
    }
    if (!result.timed_out) {
      result.exit = e;
      return result;
    }
  }
  // Without the kill, the wait below could block on a child that ignores its limit.
  if (result.timed_out) child->kill_group();
  result.exit = child->wait();
  return result;
}

void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::optional<ProcessResult> run_capture(const std::vector<std::string>& argv) {
  auto r = run_collect(argv, {.out = Stream::Pipe, .err = Stream::Null, .limit = std::nullopt});
  if (!r) return std::nullopt;
  return ProcessResult{r->exit.status, std::move(r->out)};
}

int write_input(int fd, std::span<const std::uint8_t> bytes) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  int err = storage::write_all(
      fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // If the caller had SIGPIPE blocked already, a pending one is left to it.
  if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
    // The write raised SIGPIPE on this thread while it was held back: take it before letting
    // the signal through again.
    const timespec now{0, 0};
    // The zero timeout returns at once when no signal is pending, for instance because SIGPIPE is
    // ignored.
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

namespace {
std::atomic<std::uint64_t> g_kill_alls{0};
}

void kill_all_children() {
  // Counted before the lock is taken, so the change shows even while the kills are still waiting.
  g_kill_alls.fetch_add(1);
  std::lock_guard lock(g_live_mu);
  // The child itself too, should it have left its group.
  for (pid_t pid : g_live) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

std::uint64_t kill_all_count() {
  return g_kill_alls.load();
}

std::uint64_t spawn_count() {
  return g_spawns.load();
}

}  // namespace platform
