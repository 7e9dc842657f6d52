#pragma once
// Fake ffmpeg programs (shell scripts) and waits for observed conditions.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "src/media/tools.h"
#include "tests/support/test_app.h"

namespace media_test {

// An executable script at path.
inline void put_script(const std::filesystem::path& path, const std::string& body) {
  testing_support::put_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Waits until the condition holds; false when it still does not after a generous time.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A process that no longer runs: gone, or a zombie nobody has reaped yet.
inline bool process_gone(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Whether any live process is in the process group (pgrep -g). A zombie is not: a killed
// grandchild stays one when the system's first process does not reap orphans.
inline bool group_alive(long pgid) {
  std::string cmd = "pgrep -g " + std::to_string(pgid) + " -r R,S,D,T,t,I >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// An H.264 clip made by Debian's ffmpeg from lavfi's picture (and, when given, its sound, AAC),
// e.g. "testsrc2=size=320x240:rate=25:duration=2" and "sine=frequency=440:duration=2".
inline bool lavfi_clip(const std::filesystem::path& out, const std::string& picture,
                       const std::string& sound = {}) {
  std::string cmd = "/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i '" + picture + "'";
  if (!sound.empty()) cmd += " -f lavfi -i '" + sound + "' -c:a aac -shortest";
  cmd += " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -y '" + out.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// A running app with a data home and a cache folder of its own, for runs through the runner.
struct RunnerApp {
  testing_support::DataHome home;
  testing_support::TempDir dir;
  testing_support::ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  testing_support::TestApp t;
  FfmpegState& state = t.app().state<FfmpegState>();
};

}  // namespace media_test
