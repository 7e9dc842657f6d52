/*
 * Finds an ffmpeg and ffprobe pair that really starts, and keeps what its runs share: cancel flags
 * by job name, the path from the settings, the pair found and a private temporary folder. A search
 * walks the candidates in order, asks both programs for their version and caches the first pair
 * that answers, until the path is set again. Cancelling sets a job's flag and then wakes the
 * sleepers in nap, whose own check has to notice it. The flags, the path and the cache each have
 * their own mutex.
 */
#include "src/media/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <set>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/net/netlog.h"
#include "src/platform/paths.h"
#include "src/platform/process.h"

namespace fs = std::filesystem;

// A held job gets the flag it already has, so a cancel made between two of its runs still stops
// the next one. Any other job starts with a fresh, unset flag, whatever an earlier run under the
// same name left behind.
ffmpeg::CancelFlag FfmpegState::begin_job(const std::string& job) {
  std::lock_guard lock(flags_mu_);
  if (job_holds_.contains(job)) return job_flags_[job];
  auto flag = std::make_shared<std::atomic<bool>>(false);
  job_flags_[job] = flag;
  return flag;
}

void FfmpegState::end_job(const std::string& job) {
  std::lock_guard lock(flags_mu_);
  if (!job_holds_.contains(job)) job_flags_.erase(job);
}

// Holds are counted. The first one brings a fresh flag and later ones share it: after two holds
// and one release the flag is still there, and the second release removes it. Until then end_job
// leaves it alone.
ffmpeg::CancelFlag FfmpegState::hold_job(const std::string& job) {
  std::lock_guard lock(flags_mu_);
  auto& holds = job_holds_[job];
  auto& flag = job_flags_[job];
  if (holds++ == 0 || !flag) flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

void FfmpegState::release_job(const std::string& job) {
  std::lock_guard lock(flags_mu_);
  auto it = job_holds_.find(job);
  if (it == job_holds_.end()) return;
  if (--it->second == 0) {
    job_holds_.erase(it);
    job_flags_.erase(job);
  }
}

// Null without a hold, even when begin_job has registered a flag for the job.
ffmpeg::CancelFlag FfmpegState::held_flag(const std::string& job) {
  std::lock_guard lock(flags_mu_);
  if (!job_holds_.contains(job)) return nullptr;
  return job_flags_[job];
}

// Sets the flag but leaves its entry in place; end_job or the last release removes it. The wake
// comes after flags_mu_ is let go, because a sleeper's check runs under the wake mutex and may
// itself need flags_mu_: holding both here could deadlock.
bool FfmpegState::cancel_job(const std::string& job) {
  {
    std::lock_guard lock(flags_mu_);
    auto it = job_flags_.find(job);
    if (it == job_flags_.end()) return false;
    it->second->exchange(true);
  }
  ffmpeg::wake_runs();
  return true;
}

std::size_t FfmpegState::cancel_all() {
  std::size_t n = 0;
  {
    std::lock_guard lock(flags_mu_);
    for (auto& [_, flag] : job_flags_) flag->exchange(true);
    n = job_flags_.size();
  }
  ffmpeg::wake_runs();
  return n;
}

// Counts registered flags, so a held job between two runs and a cancelled job that has not ended
// yet are both included.
std::size_t FfmpegState::jobs_running() {
  std::lock_guard lock(flags_mu_);
  return job_flags_.size();
}

std::optional<std::string> FfmpegState::custom_path() {
  std::lock_guard lock(path_mu_);
  return custom_path_;
}

void FfmpegState::set_custom_path(std::optional<std::string> path) {
  std::lock_guard lock(path_mu_);
  custom_path_ = std::move(path);
}

std::optional<ffmpeg::FfmpegTools> FfmpegState::cached_tools() {
  std::lock_guard lock(cache_mu_);
  return tools_cache_;
}

void FfmpegState::cache_tools(ffmpeg::FfmpegTools tools) {
  std::lock_guard lock(cache_mu_);
  tools_cache_ = std::move(tools);
}

void FfmpegState::forget_tools() {
  std::lock_guard lock(cache_mu_);
  tools_cache_.reset();
}

namespace ffmpeg {
namespace {

std::atomic<long long> g_version_limit_ms{10'000};

std::mutex g_logged_mu;
// Entries of the form "path|library" already written to the log, so repeated searches do not
// repeat the line.
std::set<std::string> g_logged;

std::mutex g_wake_mu;
std::condition_variable g_wake_cv;

std::mutex g_temp_mu;
std::optional<fs::path> g_temp;

std::string first_line_trimmed(std::string_view s) {
  auto nl = s.find('\n');
  return std::string(text::trim_unicode(s.substr(0, nl)));
}

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Where the downloader installs its build: the application data folder joined with "ffmpeg".
fs::path download_dir() {
  return platform::app_data_dir() / "ffmpeg";
}

platform::CollectOptions limited(platform::Stream out, platform::Stream err) {
  return {.out = out, .err = err, .limit = version_limit()};
}

std::string blocked_text(const fs::path& path, int err) {
  return "ffmpeg лежит по пути " + text::to_valid_utf8(path.string()) +
         ", но система не дала его запустить: " + storage::os_error(err) +
         ".\n\nЭто не отсутствие файла — путь указывать заново не нужно. Так ведёт себя защита "
         "Windows: Smart App Control, политика управления приложениями или антивирус. Проверьте "
         "«Безопасность Windows → Управление приложениями и браузером» или поставьте ffmpeg из "
         "подписанного установщика — например сборку gyan.dev с сайта ffmpeg.org.";
}

// The option is passed without its value on purpose: a build that knows it complains about the
// missing value, one that does not says "Unrecognized option". The second kind gets
// "-/filter_complex", which reads the value of filter_complex from a file. If the program cannot
// be started, the first spelling is kept.
std::string script_option(const fs::path& ffmpeg) {
  auto r = platform::run_collect({ffmpeg.string(), "-hide_banner", "-filter_complex_script"},
                                 limited(platform::Stream::Null, platform::Stream::Pipe));
  if (!r) return "-filter_complex_script";
  if (text::to_valid_utf8(r->err).find("Unrecognized option") != std::string::npos)
    return "-/filter_complex";
  return "-filter_complex_script";
}

}  // namespace

// Sleeps until done() is true or the limit has passed; done() is checked before the first sleep as
// well. It runs with the wake mutex held, so it must not call wake_runs or nap.
void nap(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  std::unique_lock lock(g_wake_mu);
  g_wake_cv.wait_for(lock, limit, done);
}

void wake_runs() {
  // Taking the lock orders the caller's flag before the sleeper's next check.
  { std::lock_guard lock(g_wake_mu); }
  g_wake_cv.notify_all();
}

std::chrono::milliseconds version_limit() {
  return std::chrono::milliseconds(g_version_limit_ms.load());
}

void set_version_limit_for_test(std::chrono::milliseconds limit) {
  g_version_limit_ms.store(limit.count());
}

// The order is the priority: tools() takes the first pair that works. A blank custom path adds no
// entry.
std::vector<FfmpegCandidate> candidates(const std::optional<std::string>& custom_path) {
  std::vector<FfmpegCandidate> list;
  if (custom_path && !text::trim_unicode(*custom_path).empty()) {
    fs::path p(*custom_path);
    // ffprobe is expected beside the chosen ffmpeg: "/opt/x/ffmpeg" leads to "/opt/x/ffprobe", and
    // a bare "ffmpeg" to a bare "ffprobe".
    fs::path probe = p.has_parent_path() ? p.parent_path() / "ffprobe" : fs::path("ffprobe");
    list.push_back({p, probe, "settings"});
  }
  fs::path dl = download_dir();
  list.push_back({dl / "ffmpeg", dl / "ffprobe", "download"});
  // No earlier download folder and no resource folder exist for this build of the program.
  if (auto dir = exe_dir()) list.push_back({*dir / "ffmpeg", *dir / "ffprobe", "app"});
  list.push_back({"ffmpeg", "ffprobe", "path"});
  return list;
}

// None when the program does not start, runs past the limit or exits with a failure; only the last
// case has loader output worth logging.
std::optional<std::string> version_of(const fs::path& executable) {
  auto r = platform::run_collect({executable.string(), "-version"},
                                 limited(platform::Stream::Pipe, platform::Stream::Pipe));
  if (!r || r->timed_out) return std::nullopt;
  if (!r->exit.success()) {
    log_dyld_failure(executable, text::to_valid_utf8(r->err));
    return std::nullopt;
  }
  return first_line_trimmed(text::to_valid_utf8(r->out));
}

void log_dyld_failure(const fs::path& executable, std::string_view error_output) {
  // The macOS loader's words, and the ones of the Linux loader.
  struct Marker {
    std::string_view find;
    std::string_view says;
  };
  static constexpr Marker kMarkers[] = {
      {"Library not loaded:", "dyld: Library not loaded: "},
      {"error while loading shared libraries:", "error while loading shared libraries: "},
  };
  for (const Marker& m : kMarkers) {
    auto at = error_output.find(m.find);
    if (at == std::string_view::npos) continue;
    std::string_view rest = error_output.substr(at + m.find.size());
    std::string lib(text::trim_unicode(rest.substr(0, rest.find('\n'))));
    if (lib.empty()) return;
    std::string shown = text::to_valid_utf8(executable.string());
    {
      std::lock_guard lock(g_logged_mu);
      if (!g_logged.insert(shown + "|" + lib).second) return;
    }
    net::log_line("ffmpeg: " + text::to_valid_utf8(executable.filename().string()) +
                  " не запустился — " + std::string(m.says) + lib);
    return;
  }
}

// Both programs must answer before a pair is accepted, so an ffmpeg without a working ffprobe is
// passed over. Only a success is cached: after a failure the next call searches again and notices
// a newly installed build.
std::expected<FfmpegTools, std::string> tools(FfmpegState& state) {
  if (auto cached = state.cached_tools()) return *cached;
  const std::optional<std::string> custom = state.custom_path();
  for (const FfmpegCandidate& c : candidates(custom)) {
    auto version = version_of(c.ffmpeg);
    if (!version || !version_of(c.ffprobe)) continue;
    FfmpegTools found{c.ffmpeg, c.ffprobe, *version, c.origin, script_option(c.ffmpeg)};
    state.cache_tools(found);
    return found;
  }
  // A file that is there but that the system refuses to start is worth telling apart.
  for (const FfmpegCandidate& c : candidates(custom)) {
    // A bare name has no folder, so there is no definite file to report as blocked.
    if (c.ffmpeg.parent_path().empty()) continue;
    std::error_code ec;
    if (!fs::exists(c.ffmpeg, ec)) continue;
    auto r = platform::run_collect({c.ffmpeg.string(), "-version"},
                                   limited(platform::Stream::Null, platform::Stream::Null));
    // Only a failure to start counts as blocked; a program that starts and then exits with an
    // error does not.
    if (!r) return std::unexpected(blocked_text(c.ffmpeg, r.error()));
  }
  return std::unexpected(std::string(NOT_FOUND_TEXT));
}

void forget(FfmpegState& state) {
  state.forget_tools();
}

std::expected<fs::path, std::string> temp_dir() {
  std::lock_guard lock(g_temp_mu);
  if (g_temp) {
    // The remembered folder is checked on each call, since it may have been deleted or replaced
    // meanwhile. lstat does not follow a link, and owner and mode must still be what mkdtemp gave
    // it; otherwise a new folder is made.
    struct stat st {};
    if (::lstat(g_temp->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0777) == 0700)
      return *g_temp;
    g_temp.reset();
  }
  fs::path base = platform::cache_dir();
  if (int err = storage::create_dir_all(base); err != 0)
    return std::unexpected(storage::os_error(err));
  std::string pattern = (base / "tmp-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(storage::os_error(errno));
  g_temp = fs::path(pattern);
  return *g_temp;
}

void remove_temp_dir() {
  std::lock_guard lock(g_temp_mu);
  if (!g_temp) return;
  std::error_code ec;
  fs::remove_all(*g_temp, ec);
  g_temp.reset();
}

// The absolute path and the "file:" prefix keep ffmpeg from reading a name as an option or a
// protocol: "a:b.mp4" in /v becomes "file:/v/a:b.mp4".
std::string file_input(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) abs = fs::path(std::string(path));
  return "file:" + abs.string();
}

jsonx::json ffmpeg_set_path(FfmpegState& state, std::optional<std::string> path) {
  // The path is set before the cache is emptied; in the other order a search in between could
  // cache a pair found with the old path.
  state.set_custom_path(std::move(path));
  forget(state);
  return nullptr;
}

jsonx::json ffmpeg_check_path(std::string path) {
  jsonx::json out = jsonx::json::object();
  const auto answer = [&out](const char* why, std::optional<std::string> version) {
    out["ok"] = why == nullptr;
    out["why"] = why ? jsonx::json(why) : jsonx::json(nullptr);
    out["version"] = version ? jsonx::json(*version) : jsonx::json(nullptr);
    return out;
  };
  const std::string typed(text::trim_unicode(path));
  // Ruling out empty text also ensures that the first candidate below is the typed path and not
  // the download folder.
  if (typed.empty() || typed.front() != '/') return answer("relative", std::nullopt);
  // The same pair the search would take for this path.
  const FfmpegCandidate c = candidates(typed).front();
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted.
  if (::stat(c.ffmpeg.c_str(), &st) != 0) return answer("missing", std::nullopt);
  if (!S_ISREG(st.st_mode)) return answer("not_file", std::nullopt);
  auto version = version_of(c.ffmpeg);
  if (!version) return answer("norun", std::nullopt);
  // The version is still given here, since ffmpeg itself did run.
  if (!version_of(c.ffprobe)) return answer("no_probe", version);
  return answer(nullptr, version);
}

std::string ffmpeg_license() {
  return "FFmpeg\n"
         "======\n"
         "\n"
         "Этот файл — сборка FFmpeg, свободной программы для работы с видео и\n"
         "звуком. Она НЕ является частью Vorn Rozirari: приложение только скачивает\n"
         "её по просьбе человека и запускает как отдельную программу.\n"
         "\n"
         "Это сборка для macOS, собранная Vorn Rozirari из исходников с ключами\n"
         "--enable-gpl --enable-version3 (x264, x265, libvpx, opus, vorbis, mp3lame,\n"
         "aom, svt-av1, webp). Поэтому она целиком распространяется под лицензией\n"
         "GNU General Public License версии 3 или, по выбору получателя, любой\n"
         "более поздней (GPL-3.0-or-later).\n"
         "\n"
         "Полный текст лицензии:\n"
         "https://www.gnu.org/licenses/gpl-3.0.html\n"
         "\n"
         "Исходный код этой сборки (FFmpeg, скрипты сборки и все вошедшие\n"
         "библиотеки):\n"
         "https://api.mavrel.app/assets/ffmpeg/source/\n"
         "\n"
         "Исходный код FFmpeg:\n"
         "https://ffmpeg.org/download.html\n"
         "https://git.ffmpeg.org/ffmpeg.git\n"
         "\n"
         "Сайт проекта: https://ffmpeg.org\n";
}

}  // namespace ffmpeg
