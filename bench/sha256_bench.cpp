// SHA-256 and content digest figures: a 1 GiB file through sha256::file_hex and
// upload::content_hash, next to the system's sha256sum on the same file in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include "src/store/sha256.h"
#include "src/files/upload.h"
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

// The reference: the system's sha256sum as a child process, timed on the wall clock.
void BM_Sha256sumProcess(benchmark::State& state) {
  const std::string path = big_file().string();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"sha256sum", path.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256sumProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
