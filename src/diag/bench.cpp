/*
 * Serves the page's benchmark commands from environment variables: it tells whether the switch is
 * on, lists media files and writes a report to disk. VORN_BENCH is the gate: with it off, the
 * media commands answer empty and bench_write answers BENCH_OFF. Media listing goes from the
 * folder variable into media_walk, while a report name goes through safe_file_name before it is
 * joined to the output folder. Nothing is cached between calls, and failures of the system calls
 * in bench_write come back as text.
 */
#include "src/diag/bench.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "src/core/context.h"
#include "src/core/text.h"
#include "src/core/fileio.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kMediaExtensions = {"mp4", "mov", "mkv",  "webm",
                                                              "png", "jpg", "jpeg", "pdf"};

// Takes the part after the last dot and lowers ASCII letters only, so "clip.MP4" matches "mp4". A
// name whose only dot comes first, such as ".png", has no extension here.
bool is_media_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  if (!text::is_valid_utf8(ext)) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto m : kMediaExtensions)
    if (ext == m) return true;
  return false;
}


// Reads errno as it stands, so call it straight after the failing call, before anything else can
// overwrite it.
std::string os_error_text() {
  return storage::os_error(errno);
}

}  // namespace

std::vector<std::string> media_walk(const fs::path& root) {
  std::vector<std::string> out;
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  // The root is marked as visited up front, so a link further down that leads back to it is not
  // walked a second time.
  if (::stat(root.c_str(), &st) == 0) visited.emplace(st.st_dev, st.st_ino);
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened is skipped and the walk goes on with the rest of the stack.
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path path = dir / std::string(name);
      // stat follows links, so a link to a folder is walked like a folder. This test comes before
      // the extension test, so a folder named "a.mp4" is entered, not listed.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The bound stops new folders only. Files in the current folder and in those already
        // queued are still added, so the result can exceed MEDIA_LIST_BOUND.
        if (out.size() >= MEDIA_LIST_BOUND) continue;
        if (!visited.emplace(st.st_dev, st.st_ino).second) continue;
        stack.push_back(std::move(path));
        continue;
      }
      if (!is_media_extension(name)) continue;
      // A name whose stat fails, such as a dangling link, is still listed, with size 0.
      std::uint64_t size =
          ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      out.push_back(std::to_string(size) + "|" + text::to_valid_utf8(path.native()));
    }
    ::closedir(d);
  }
  return out;
}

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" per character, whatever its length in bytes.
    out.push_back('_');
    // The lead byte gives the sequence length: 0xD0 >> 5 is 6, so two bytes. A stray continuation
    // byte counts as one character.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    std::size_t k = 1;
    // Stops at the first byte that is not a continuation, so a cut-off sequence does not swallow
    // the letter after it: 0xD0 followed by "a" gives "_a".
    while (k < len && i + k < name.size() &&
           (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80)
      ++k;
    i += k;
  }
  return out;
}

bool bench_on() {
  auto v = lib::process_env("VORN_BENCH");
  return v && *v == "1";
}

std::string bench_plan() {
  return lib::process_env("VORN_BENCH_RUN").value_or("");
}

std::string bench_media_dir() {
  if (!bench_on()) return "";
  return lib::process_env("VORN_BENCH_MEDIA").value_or("");
}

std::vector<std::string> bench_media_list() {
  if (!bench_on()) return {};
  auto dir = lib::process_env("VORN_BENCH_MEDIA");
  if (!dir || dir->empty()) return {};
  return media_walk(*dir);
}

std::expected<std::string, std::string> bench_write(std::string name, std::string text) {
  if (!bench_on()) return std::unexpected(BENCH_OFF);
  fs::path dir;
  if (auto out = lib::process_env("VORN_BENCH_OUT")) {
    dir = *out;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
    dir = tmp;
  } else {
    dir = "/tmp";
  }
  // Slashes in the name become "_", so "run/1.json" is written as "run_1.json" and adds no folder
  // level.
  fs::path path = dir / safe_file_name(name);
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(storage::os_error(ec.value()));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      std::string err = os_error_text();
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    // write may accept fewer bytes than asked, so the loop moves on by what was taken until
    // nothing is left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A delayed write error can surface only at close, so its result decides success too.
  if (::close(fd) != 0) return std::unexpected(os_error_text());
  return text::to_valid_utf8(path.native());
}

std::string bench_readings() {
  // The switch is looked at but changes nothing: there are no readings to take here.
  (void)bench_on();
  return "";
}

std::string bench_machine() {
  return "";
}

}  // namespace bench
