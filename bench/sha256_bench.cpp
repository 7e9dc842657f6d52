// SHA-256 and content digest figures: a 1 GiB file through sha256::file_hex and
// upload::content_hash, next to the system's sha256sum and `openssl dgst -sha256` on the same file
// in the same run; file_hex and openssl also alternate round by round, with the ratio of their
// medians (goal: at most 0.9).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "src/core/fileio.h"
#include "src/files/upload.h"
#include "src/store/sha256.h"
#include "tests/support/test_app.h"

extern char** environ;

namespace {

constexpr std::size_t kFileSize = std::size_t(1) << 30;

// One 1 GiB file for every benchmark of the run, left in the page cache by its writing.
struct BigFile {
  testing_support::TempDir dir;
  std::filesystem::path path = dir.path() / "one-gib.bin";
  BigFile() {
    std::vector<std::uint8_t> chunk(1 << 20);
    std::mt19937_64 gen(1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; done < kFileSize; done += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::close(fd);
  }
};

const std::filesystem::path& big_file() {
  static BigFile file;
  return file.path;
}

void BM_Sha256FileHex(benchmark::State& state) {
  const auto& path = big_file();
  for (auto _ : state) {
    auto hex = sha256::file_hex(path);
    if (!hex) state.SkipWithError(hex.error().c_str());
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256FileHex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A reference tool as a child process on the file, its output dropped: whether it succeeded.
bool run_tool(std::vector<const char*> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The references, timed on the wall clock.
void BM_Sha256sumProcess(benchmark::State& state) {
  const std::string path = big_file().string();
  for (auto _ : state)
    if (!run_tool({"sha256sum", path.c_str()})) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256sumProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpensslProcess(benchmark::State& state) {
  const std::string path = big_file().string();
  for (auto _ : state)
    if (!run_tool({"openssl", "dgst", "-sha256", path.c_str()}))
      state.SkipWithError("openssl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpensslProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// file_hex and openssl in turn, which of them goes first changing every round, so a busy moment
// of the machine falls on both: each one's median and the ratio of the medians, with the least
// and the largest per-round ratio.
void BM_Sha256AgainstOpenssl(benchmark::State& state) {
  const auto& path = big_file();
  const std::string text = path.string();
  auto seconds = [](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ours, peer, ratios;
  for (auto _ : state) {
    double o = 0, p = 0;
    auto mine = [&] {
      o = seconds([&] {
        auto hex = sha256::file_hex(path);
        if (!hex) state.SkipWithError(hex.error().c_str());
        benchmark::DoNotOptimize(hex);
      });
    };
    auto theirs = [&] {
      p = seconds([&] {
        if (!run_tool({"openssl", "dgst", "-sha256", text.c_str()}))
          state.SkipWithError("openssl failed");
      });
    };
    if (ours.size() % 2) {
      theirs();
      mine();
    } else {
      mine();
      theirs();
    }
    ours.push_back(o);
    peer.push_back(p);
    ratios.push_back(o / p);
  }
  state.counters["ours_ms"] = median_of(ours) * 1000;
  state.counters["openssl_ms"] = median_of(peer) * 1000;
  state.counters["ratio"] = median_of(ours) / median_of(peer);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256AgainstOpenssl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

void BM_ContentHash(benchmark::State& state) {
  const auto& path = big_file();
  for (auto _ : state) {
    auto hex = upload::content_hash(path);
    if (!hex) state.SkipWithError(hex.error().c_str());
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ContentHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The cause of slow digests: the same 1 GiB read from the page cache in 1 MiB pieces into a
// page-aligned buffer, and into one 16 bytes past a page boundary (where glibc puts a block this
// large); storage::PageBuffer keeps every large read buffer in the first case.
void BM_ReadIntoBuffer(benchmark::State& state) {
  const auto& path = big_file();
  const storage::PageBuffer buffer((1 << 20) + 4096);
  std::uint8_t* at = buffer.bytes() + state.range(0);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, at, 1 << 20) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadIntoBuffer)
    ->ArgName("offset")
    ->Arg(0)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The two compression roads on 1 MiB in memory.
template <bool Fast>
void BM_Sha256Compress(benchmark::State& state) {
  if (Fast && !sha256::cpu_has_sha_ni()) {
    state.SkipWithError("no SHA extensions");
    return;
  }
  std::vector<std::uint8_t> data(1 << 20, 0x5a);
  std::uint32_t st[8] = {};
  for (auto _ : state) {
    if (Fast)
      sha256::compress_blocks_sha_ni(st, data.data(), data.size() / 64);
    else
      sha256::compress_blocks_portable(st, data.data(), data.size() / 64);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Compress<false>)->Name("BM_Sha256Compress/portable");
BENCHMARK(BM_Sha256Compress<true>)->Name("BM_Sha256Compress/sha_ni");

}  // namespace
