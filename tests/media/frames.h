#pragma once
// Debian's ffmpeg for the export's render tests: runs with the graph checked first, and the
// frames of one link label read back as framemd5 rows, hashes or raw bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <expected>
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

// The export up to its output stage: inputs, the composite and the sound, the composite mapped
// as it stands (and the mix, when there is one), so tests read the stages before the output's
// own filters and encoder.
inline std::expected<Args, std::string> staged_command(
    const exportrec::ExportSpec& spec, std::span<const exportrec::ExportClip> clips,
    std::span<const exportrec::ExportAdjust> adjust, std::string encoder,
    std::filesystem::path output, std::optional<std::vector<std::size_t>> plain,
    std::optional<unsigned> processors) {
  auto g = ffmpeg::begin_export(spec, clips, adjust, std::move(encoder), std::move(output),
                                std::move(plain), processors);
  if (!g) return std::unexpected(g.error());
  ffmpeg::composite(*g);
  ffmpeg::sound_stage(*g);
  Args a = g->args;
  if (!g->statements.empty()) a.insert(a.end(), {"-filter_complex", ffmpeg::graph_text(*g)});
  if (g->video)
    a.insert(a.end(), {"-map", g->current == "0:v" ? g->current : "[" + g->current + "]"});
  if (g->sounds > 0) a.insert(a.end(), {"-map", g->sound});
  return a;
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
