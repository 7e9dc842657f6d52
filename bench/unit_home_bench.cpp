// The unit home's document read of 100 MB: the 1 MiB pieces into a buffer of the file's size
// (with a progress call after each), and the whole read with parsing, against what cat does
// (128 KiB reads into one buffer, thrown away). The file is in the page cache for all three.
// Then the whole page call through the loopback bridge (read, answer, the answer's bytes taken
// in by the caller) against the real cat of the same file, the two alternating in one run: once
// for a document in the program's own written form, once for one that has to be rebuilt.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "src/faces/bridge.h"
#include "src/projects/saves.h"
#include "tests/support/test_app.h"
#include "timing.h"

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

// The same content, its names in the byte order the program writes them: its bytes are the
// answer.
const fs::path& own_form_document() {
  static const fs::path path = [] {
    auto entries = storage::parse_project_document(testing_support::slurp(document()));
    const fs::path p = document().parent_path().parent_path() / "own" / "project.vornd";
    testing_support::put_file(p, storage::project_document_bytes(*entries));
    return p;
  }();
  return path;
}

testing_support::TestApp& app() {
  static auto* a = new testing_support::TestApp();
  return *a;
}

shell::Bridge& bridge() {
  static shell::Bridge* b = [] {
    auto* made = new shell::Bridge(app().shell(), nullptr);
    made->start(0);
    app().app().add_local_origin(made->origin());
    return made;
  }();
  return *b;
}

using vorn_bench::seconds_since;

// `cat FILE > /dev/null` as a process of its own.
double run_cat(const fs::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = file.string();
  char cat[] = "cat";
  char* argv[] = {cat, path.data(), nullptr};
  const auto t = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = seconds_since(t);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// A kept-alive connection taking whole answers as a page's fetch does: the head, then the body
// into one buffer of its stated length.
class Caller {
 public:
  explicit Caller(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Caller() { ::close(fd_); }

  // The answer's body; empty when the call failed.
  std::vector<char> call(const std::string& name, const std::string& body,
                         const std::string& token) {
    std::string req =
        "POST /ipc/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-vorn-ipc-token: " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    if (!ok_ ||
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return {};
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      if (::recv(fd_, &c, 1, 0) != 1) return {};
      head += c;
    }
    if (!head.starts_with("HTTP/1.1 200")) return {};
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return {};
    std::vector<char> out(std::stoull(head.substr(at + 16)));
    for (std::size_t have = 0; have < out.size();) {
      const ssize_t n = ::recv(fd_, out.data() + have, out.size() - have, 0);
      if (n <= 0) return {};
      have += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Arg 0: the program's own form; 1: names out of order, so the entries are rebuilt and written.
void BM_UnitHomeReadCallVsCat(benchmark::State& state) {
  const fs::path& doc = state.range(0) == 0 ? own_form_document() : document();
  const std::string args = "{\"root\":\"" + doc.parent_path().string() + "\",\"file\":\"" +
                           doc.string() + "\",\"job\":\"bench\"}";
  const std::size_t size = fs::file_size(doc);
  Caller caller(bridge().port());
  std::vector<double> cat_s, call_s;
  for (auto _ : state) {
    cat_s.push_back(run_cat(doc));
    const auto t = std::chrono::steady_clock::now();
    std::vector<char> got = caller.call("unit_home_read", args, bridge().token());
    call_s.push_back(seconds_since(t));
    state.SetIterationTime(call_s.back());
    if (got.empty() || cat_s.back() < 0) {
      state.SkipWithError("call or cat failed");
      break;
    }
    benchmark::DoNotOptimize(got.data());
  }
  if (call_s.empty()) return;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < call_s.size(); ++i) ratios.push_back(call_s[i] / cat_s[i]);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::sort(ratios.begin(), ratios.end());
  state.counters["cat_ms"] = median(cat_s) * 1000;
  state.counters["call_ms"] = median(call_s) * 1000;
  state.counters["ratio"] = median(call_s) / median(cat_s);
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.SetBytesProcessed(static_cast<std::int64_t>(call_s.size() * size));
}

BENCHMARK(BM_CatRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadWithProgress)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_UnitHomeReadCallVsCat)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
