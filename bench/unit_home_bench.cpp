// The unit home's document read of 100 MB: the 1 MiB pieces into a buffer of the file's size
// (with a progress call after each), and the whole read with parsing, against what cat does
// (128 KiB reads into one buffer, thrown away). The file is in the page cache for all three.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/projects/saves.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;

const fs::path& document() {
  static testing_support::TempDir dir;
  static const fs::path path = [] {
    fs::path p = dir.path() / "home" / "project.vornd";
    std::string piece;
    while (piece.size() < (1u << 20)) piece += "проект \\n ";
    std::string doc = "{";
    for (int i = 0; doc.size() < 100'000'000; ++i)
      doc += (i ? ",\"areas/" : "\"areas/") + std::to_string(i) + ".json\":\"" + piece + "\"";
    doc += "}";
    testing_support::put_file(p, doc);
    return p;
  }();
  return path;
}

void BM_CatRead(benchmark::State& state) {
  static char buffer[128 * 1024];
  (void)document();
  for (auto _ : state) {
    int fd = ::open(document().c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(document())));
}

void BM_ReadWithProgress(benchmark::State& state) {
  std::uint64_t calls = 0;
  (void)document();
  for (auto _ : state) {
    auto got =
        saves::read_with_progress(document(), [&](std::uint64_t, std::uint64_t) { ++calls; });
    benchmark::DoNotOptimize(got->view().data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(document())));
}

void BM_ReadDocument(benchmark::State& state) {
  const fs::path home = document().parent_path();
  for (auto _ : state) {
    auto got =
        saves::read_document(home, home / "project.vornd", [](std::uint64_t, std::uint64_t) {});
    benchmark::DoNotOptimize(got->size());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(document())));
}

BENCHMARK(BM_CatRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadWithProgress)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
