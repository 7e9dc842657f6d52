#pragma once
// Debian's ffmpeg for the export's render tests: runs with the graph checked first, and the
// frames of one link label read back as framemd5 rows, hashes or raw bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/media/export_graph.h"
#include "src/platform/process.h"

namespace media_test {

using ffmpeg::Args;

// Runs ffmpeg on args; the graph must be one ffmpeg can take, as every export caller checks.
inline platform::Collected run_ffmpeg(const Args& args) {
  auto checked = ffmpeg::check_graph(args);
  EXPECT_TRUE(checked) << checked.error();
  Args argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::run_collect(argv);
  if (!r) return {};
  return *r;
}

inline void make_media(const Args& args) {
  auto r = run_ffmpeg(args);
  ASSERT_TRUE(r.exit.success()) << r.err;
}

// The list without its output: everything from the first "-map" on goes.
inline Args without_output(Args a) {
  a.erase(std::find(a.begin(), a.end(), "-map"), a.end());
  return a;
}

inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The framemd5 rows of a label in the given pixel format: each frame's byte size and hash.
inline std::vector<std::pair<std::size_t, std::string>> frame_rows(Args a, const std::string& label,
                                                                   const std::string& pix_fmt) {
  a.insert(a.begin(), {"-v", "error"});
  a.insert(a.end(), {"-map", "[" + label + "]", "-pix_fmt", pix_fmt, "-f", "framemd5", "-"});
  auto r = run_ffmpeg(a);
  EXPECT_TRUE(r.exit.success()) << r.err;
  std::vector<std::pair<std::size_t, std::string>> out;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.empty() || l[0] == '#') continue;
    // stream, dts, pts, duration, size, hash
    std::istringstream fields(l);
    std::string f[6];
    for (auto& field : f) std::getline(fields, field, ',');
    out.emplace_back(std::stoul(std::string(trimmed(f[4]))), std::string(trimmed(f[5])));
  }
  return out;
}

// The frame hashes of a label, in the given pixel format.
inline std::vector<std::string> hashes(Args a, const std::string& label,
                                       const std::string& pix_fmt = "rgba") {
  std::vector<std::string> out;
  for (auto& [size, hash] : frame_rows(std::move(a), label, pix_fmt)) out.push_back(hash);
  return out;
}

// The raw frames of a label.
inline std::string raw(Args a, const std::string& label, const std::string& pix_fmt = "rgba") {
  a.insert(a.begin(), {"-v", "error"});
  a.insert(a.end(), {"-map", "[" + label + "]", "-pix_fmt", pix_fmt, "-f", "rawvideo", "-"});
  auto r = run_ffmpeg(a);
  EXPECT_TRUE(r.exit.success()) << r.err;
  return r.out;
}

}  // namespace media_test
