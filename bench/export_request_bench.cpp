// Reading a montage export of 10,000 clips as the ffmpeg_export row reads it (the program's body
// parser, then the readers of the export settings, the clips and the adjustment layers) against
// Python's json.loads of the same text, taken in turns in one run; and what the check of the
// page's filter texts adds to it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "src/shell/ipc.h"
#include "src/media/export_records.h"
#include "src/platform/process.h"
#include "tests/support/test_app.h"

namespace {

using jsonx::json;
using Clock = std::chrono::steady_clock;

// Clips as the page writes them: every key, effects on some, keyframes and images on others.
const std::string& request_text() {
  // A static, so the 10,000 clips are built and dumped once. The benchmark's first call comes
  // before its loop, when it writes the file for Python, so building the text is in none of the
  // timings.
  static const std::string text = [] {
    json clips = json::array();
    for (int i = 0; i < 10'000; ++i) {
      json c = json::object();
      c["path"] = "/home/user/Видео/проект/clip_" + std::to_string(i) + ".mp4";
      c["kind"] = i % 5 == 4 ? "audio" : "video";
      c["in"] = 1.25;
      // Runs from 4.5 to 10.5 and so stays past the fixed in point of 1.25. Clip 8, for instance,
      // gets 4.5 + 1 = 5.5.
      c["out"] = 4.5 + i % 7;
      c["at"] = i * 3.25;
      c["speed"] = 1.0;
      c["ramp"] = json::array();
      c["volume"] = 1.0;
      c["muted"] = false;
      c["fade_in"] = 0.0;
      c["fade_out"] = 0.5;
      c["lin_in"] = 0.0;
      c["lin_out"] = 0.0;
      c["x"] = 12.5;
      c["y"] = -4.0;
      c["scale"] = 1.0;
      c["scale_y"] = nullptr;
      c["rot"] = 0.0;
      c["flip_h"] = false;
      c["draft"] = false;
      c["flip_v"] = false;
      // Both arms are wrapped in json because a bare literal and nullptr would meet as a character
      // pointer, null for five clips in six, and not as a JSON null.
      c["blend"] = i % 6 == 0 ? json("screen") : json(nullptr);
      c["opacity"] = 1.0;
      c["fx"] = i % 3 == 0 ? "eq=brightness=0.05:saturation=1.2,hue=h=10," : "";
      c["afx"] = i % 4 == 0 ? "highpass=f=80,volume=0.9" : "";
      c["fx_pre"] = i % 8 == 0 ? "[lut]haldclut," : "";
      c["room"] = 0;
      c["src_room"] = 0;
      c["src_ss"] = 0;
      c["matte"] = nullptr;
      // The same test as for fx_pre, so the clips whose filter text names [lut] are the ones that
      // carry an image with that label.
      c["imgs"] =
          i % 8 == 0 ? json::array({json{
                           {"label", "lut"}, {"path", "/home/user/luts/warm.png"}, {"clut", true}}})
                     : json::array();
      c["freeze"] = false;
      c["reverse"] = false;
      c["remap"] = json::array();
      c["remap_fps"] = 0.0;
      c["fblend"] = false;
      c["gen"] = nullptr;
      c["still"] = false;
      c["seq"] = nullptr;
      c["kf"] = i % 4 == 0 ? json{{"x", {{0, 0}, {2, 100}}}, {"opacity", {{0, 0}, {1, 1}}}}
                           : json(nullptr);
      c["fx_segs"] = json::array();
      c["matte_segs"] = json::array();
      c["trkmat"] = nullptr;
      c["matte_only"] = false;
      c["untagged"] = false;
      c["src_pass"] = true;
      c["src_w"] = 1920;
      c["src_h"] = 1080;
      clips.push_back(std::move(c));
    }
    // The total agrees with the clips: the last starts at 9,999 * 3.25 = 32,496.75, and one more
    // step of 3.25 gives 32,500.
    json body = {
        {"job", "export-1"},
        {"spec",
         {{"w", 1920},
          {"h", 1080},
          {"fps", 25},
          {"total", 32'500.0},
          {"codec", "h264"},
          {"quality", 20},
          {"name", "Монтаж.mp4"}}},
        {"clips", std::move(clips)},
        {"adjust",
         json::array({json{{"after", 3}, {"at", 1.0}, {"dur", 5.0}, {"fx", "gblur=sigma=2,"}}})}};
    return body.dump();
  }();
  return text;
}

// The parsed body is kept beside the records so that freeing it falls at the end of the turn,
// after the last clock reading. The Python side likewise still holds its value when its clock
// stops.
struct Read {
  json body;
  exportrec::ExportSpec spec;
  std::vector<exportrec::ExportClip> clips;
  std::vector<exportrec::ExportAdjust> adjust;
};

// Sets parsed between the body parser and the readers, which lets the caller split the time. Every
// result is dereferenced unchecked, so the text must be one that the parser and all three readers
// accept.
Read read_request(const std::string& text, Clock::time_point& parsed) {
  Read r;
  r.body = *shell::parse_body(text);
  parsed = Clock::now();
  r.spec = *exportrec::spec_arg(r.body, "ffmpeg_export");
  r.clips = *exportrec::clips_arg(r.body, "ffmpeg_export");
  // r.adjust is still empty here, so a request without adjustment layers gives an empty list.
  r.adjust = exportrec::adjust_arg(r.body, "ffmpeg_export")->value_or(r.adjust);
  return r;
}

// Takes a copy, since sorting must not reorder the caller's samples. The list must not be empty.
// With 15 samples it returns index 7, the eighth smallest; with an even count, the upper of the
// two middle ones.
double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

void BM_ExportRequestAgainstJsonLoads(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "request.json";
  // The unnamed stream is flushed and closed at the end of this statement, so the file is complete
  // before Python opens it.
  std::ofstream(file) << request_text();
  // The clock runs inside Python, around json.loads alone, which keeps the interpreter's start and
  // the file read out of the figure.
  const std::string timing =
      "import json,sys,time\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "a=time.perf_counter();v=json.loads(t);b=time.perf_counter()\n"
      "print(b-a)\n";
  std::vector<double> ours, peer, checks, parses;
  for (auto _ : state) {
    Clock::time_point parsed;
    auto t0 = Clock::now();
    Read r = read_request(request_text(), parsed);
    auto t1 = Clock::now();
    parses.push_back(std::chrono::duration<double>(parsed - t0).count());
    // Runs after t1, so the check is counted apart from the read.
    auto checked = exportrec::check_request(r.clips, r.adjust);
    auto t2 = Clock::now();
    if (!checked || r.clips.size() != 10'000) state.SkipWithError("the request does not read");
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    checks.push_back(std::chrono::duration<double>(t2 - t1).count());
    auto py = platform::run_collect({"python3", "-c", timing, file.string()});
    if (!py || !py->exit.success()) {
      state.SkipWithError("python3 did not run");
      break;
    }
    peer.push_back(std::stod(py->out));
  }
  if (ours.empty() || peer.empty()) return;
  state.counters["bytes_mb"] = static_cast<double>(request_text().size()) / 1e6;
  state.counters["read_ms"] = median(ours) * 1000;
  state.counters["of_it_parse_ms"] = median(parses) * 1000;
  state.counters["json_loads_ms"] = median(peer) * 1000;
  state.counters["ratio"] = median(ours) / median(peer);
  state.counters["check_ms"] = median(checks) * 1000;
  // Relative to the read, not part of it: 0.1 would mean that the check adds a tenth on top.
  state.counters["check_share"] = median(checks) / median(ours);
}
// The framework's own time per iteration also covers starting Python; the counters hold the
// comparison.
BENCHMARK(BM_ExportRequestAgainstJsonLoads)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
