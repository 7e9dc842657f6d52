// The review exchange's preparation worker against plain ffmpeg on the same transcode: a 30 s
// 1080p clip to its review copy, taken in turns so both see the same load.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <future>

#include "src/app/run.h"
#include "src/media/prep_render.h"
#include "src/platform/process.h"
#include "src/review/jobs.h"
#include "src/review/journal.h"
#include "src/review/prep.h"
#include "src/review/xfer.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The XDG variables are set before the TestApp is built, since an app that reads its directories
// at construction would otherwise pick up the user's own. Both objects are left allocated, so no
// destructor runs at exit.
testing_support::TestApp& prep_app() {
  static testing_support::TempDir* dir = [] {
    auto* d = new testing_support::TempDir();
    setenv("XDG_DATA_HOME", (d->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (d->path() / "cache").c_str(), 1);
    return d;
  }();
  (void)dir;
  static auto* t = new testing_support::TestApp();
  return *t;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PrepTranscodeAgainstFfmpeg(benchmark::State& state) {
  auto& t = prep_app();
  testing_support::TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  // Made before the loop, so its cost stays out of the timings: 30 s at 30 frames a second gives
  // 900 frames, with a sine tone as sound.
  auto made = platform::run_collect({"/usr/bin/ffmpeg",
                                     "-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=1920x1080:rate=30:duration=30",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:duration=30",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-c:a",
                                     "aac",
                                     "-shortest",
                                     "-y",
                                     clip.string()});
  if (!made || !made->exit.success()) return state.SkipWithError("no source clip");
  const jsonx::json snapshot{
      {"input", clip.string()}, {"w", 1920}, {"h", 1080}, {"kbps", 4000}, {"akbps", 128}};
  const fb::FbDirs dirs{dir.path() / "feedback", dir.path() / "feedback" / "files"};

  // Points at the current turn's promise. The installed spawn hook reaches it through this local,
  // so it must be set before ensure() and the hooks cleared before the function returns.
  std::promise<void>* ended = nullptr;
  fb::prep::Hooks hooks = lib::prep_hooks(t.app());
  hooks.spawn = [&ended] { ended->set_value(); };
  fb::prep::HOOKS.install(hooks);

  double plain = 0, worker = 0;
  bool plain_first = true;
  int n = 0;
  for (auto _ : state) {
    // A fresh id each turn, bench-1, then bench-2, keeps a finished job from being taken for the
    // new one.
    const std::string id = "bench-" + std::to_string(++n);
    const fs::path out = fb::xfer::tmp_path(dirs.root, id);
    auto run_plain = [&] {
      // Built from the same snapshot the job carries, so both sides get the same transcode
      // settings.
      auto argv = ffmpeg::transcode_args(ffmpeg::transcode_params(snapshot), dir.path() / "p.mp4");
      argv.insert(argv.begin(), "/usr/bin/ffmpeg");
      argv.insert(argv.begin() + 1, "-nostdin");
      auto t0 = Clock::now();
      auto r = platform::run_collect(argv);
      plain += seconds_since(t0);
      if (!r || !r->exit.success()) state.SkipWithError("plain ffmpeg failed");
    };
    auto run_worker = [&] {
      fb::UpJob job;
      job.id = id;
      job.kind = "version";
      job.prep = fb::Prep{"transcode", snapshot, 30, out.string(), false};
      {
        // The lock covers only the journal write and is released at the end of this block; held
        // through the wait below, it could block a worker that needs it.
        auto hold = fb::engine::lock();
        fb::Journal journal = fb::store::load_journal_in(dirs);
        // Replaces the whole list, so jobs of earlier turns are gone.
        journal.ups = {job};
        (void)fb::store::save_journal_in(dirs, journal);
      }
      // A promise can be fulfilled only once, so each turn needs its own; a second set_value would
      // throw.
      std::promise<void> done;
      ended = &done;
      auto t0 = Clock::now();
      fb::prep::ensure(dirs, job);
      done.get_future().wait();
      worker += seconds_since(t0);
      // The hook only tells that the wait is over; success is read from the job's stored state,
      // outside the timed span.
      const auto after = fb::engine::get_up(dirs, id);
      if (!after || !after->prep || !after->prep->done) state.SkipWithError("worker failed");
    };
    if (plain_first) {
      run_plain();
      run_worker();
    } else {
      run_worker();
      run_plain();
    }
    plain_first = !plain_first;
  }
  fb::prep::HOOKS.clear();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ffmpeg_s"] = plain / iterations;
  state.counters["worker_s"] = worker / iterations;
  // Total over total, so the iteration count cancels out: 11 s against 10 s gives 1.1, the worker
  // being 10% slower.
  state.counters["ratio"] = worker / plain;
}
// Wall time, because the transcoding runs in child processes whose processor time the benchmark's
// thread would not show.
BENCHMARK(BM_PrepTranscodeAgainstFfmpeg)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
