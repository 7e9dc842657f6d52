// Chat attachments against their peers in the same run, taken in turns so both see the same
// load: fitting a 4000×3000 JPEG against ImageMagick's resize on one thread, loading a cached
// picture against reading the file with cat, and the text of a 10 MB Word document against
// unzip printing its main part. Each peer's figure includes starting its process, which ours
// does not have to do.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/ai/attach.h"
#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/platform/process.h"
#include "tests/support/test_app.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kConvert = "/usr/bin/convert-im6.q16";

struct Fixtures {
  testing_support::TempDir dir;
  fs::path jpeg = dir.path() / "photo.jpg";
  fs::path docx = dir.path() / "report.docx";
  std::string error;
};

bool run(const std::vector<std::string>& argv, std::string& error) {
  platform::CollectOptions quiet;
  quiet.out = platform::Stream::Null;
  auto r = platform::run_collect(argv, quiet);
  if (r && r->exit.success()) return true;
  error = argv[0] + " failed: " + (r ? r->err : storage::os_error(r.error()));
  return false;
}

// A Word document of many paragraphs of words drawn from a small vocabulary, packed by Python's
// zipfile to about 10 MB.
constexpr const char* kMakeDocx = R"(
import random, sys, zipfile
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
letters = "абвгдеёжзийклмнопрстуфхцчшщъыьэюяabcdefghijklmnopqrstuvwxyz0123456789"
rnd = random.Random(11)
words = ["".join(rnd.choice(letters) for _ in range(rnd.randint(2, 11))) for _ in range(1000)]
words += ["&amp;", "&lt;b&gt;", "&#39;"]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("word/document.xml", "w", force_zip64=True) as f:
        f.write(f'<?xml version="1.0"?><w:document xmlns:w="{W}"><w:body>'.encode())
        size = 0
        while size < 44 * 2**20:
            runs = "".join(f'<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">'
                           f'{" ".join(rnd.choices(words, k=rnd.randint(8, 40)))} </w:t></w:r>'
                           for _ in range(rnd.randint(1, 3)))
            block = f'<w:p><w:pPr><w:pStyle w:val="Normal"/></w:pPr>{runs}</w:p>'.encode()
            f.write(block)
            size += len(block)
        f.write(b"</w:body></w:document>")
)";

Fixtures& fixtures() {
  static Fixtures* f = [] {
    auto* made = new Fixtures();
    if (!run({kConvert, "-size", "4000x3000", "plasma:fractal", "-quality", "92",
              made->jpeg.string()},
             made->error))
      return made;
    run({"/usr/bin/python3", "-c", kMakeDocx, made->docx.string()}, made->error);
    return made;
  }();
  return *f;
}

using vorn_bench::seconds_since;

// Ours and the peer in turns, each going first every other round; the counters give both and
// ours as a share of the peer.
template <class Ours>
void in_turns(benchmark::State& state, const std::vector<std::string>& peer, Ours ours) {
  double ours_s = 0, peer_s = 0;
  bool ours_first = true;
  std::string error;
  const auto run_peer = [&] {
    const auto t0 = Clock::now();
    if (!run(peer, error)) state.SkipWithError(error.c_str());
    peer_s += seconds_since(t0);
  };
  const auto run_ours = [&] {
    const auto t0 = Clock::now();
    ours();
    ours_s += seconds_since(t0);
  };
  for (auto _ : state) {
    if (ours_first) {
      run_ours();
      run_peer();
    } else {
      run_peer();
      run_ours();
    }
    ours_first = !ours_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s / n * 1000;
  state.counters["peer_ms"] = peer_s / n * 1000;
  state.counters["ratio"] = ours_s / peer_s;
}

jsonx::json file_of(const fs::path& path, const char* kind) {
  jsonx::json file = jsonx::json::object();
  file["path"] = path.string();
  file["name"] = path.filename().string();
  file["kind"] = kind;
  return file;
}

// A miss: the file read, fitted and put in base64, as a first load does.
void BM_FitPhoto(benchmark::State& state) {
  Fixtures& f = fixtures();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string out = (f.dir.path() / "peer.jpg").string();
  in_turns(state,
           {"/usr/bin/env", "MAGICK_THREAD_LIMIT=1", kConvert, f.jpeg.string(), "-resize",
            "1024x1024", "-quality", "85", out},
           [&] {
             auto bytes = storage::read_bytes(f.jpeg);
             auto picture = llm::fit_image("image/jpeg", bytes.value_or(""), llm::PICTURE_SIDE);
             if (picture.mime != "image/jpeg" || picture.bytes.size() == bytes.value_or("").size())
               state.SkipWithError("not fitted");
             benchmark::DoNotOptimize(text::base64_encode(picture.bytes));
           });
}
BENCHMARK(BM_FitPhoto)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hit: the file is still read and recognised, the fitted picture comes from the cache.
void BM_CachedPicture(benchmark::State& state) {
  Fixtures& f = fixtures();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const jsonx::json file = file_of(f.jpeg, "image");
  const std::uint64_t fitted = llm::fits_run();
  llm::load_attachment(file);
  in_turns(state, {"/bin/cat", f.jpeg.string()},
           [&] { benchmark::DoNotOptimize(llm::load_attachment(file)); });
  if (llm::fits_run() != fitted + 1) state.SkipWithError("the cache missed");
}
BENCHMARK(BM_CachedPicture)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WordText(benchmark::State& state) {
  Fixtures& f = fixtures();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const jsonx::json file = file_of(f.docx, "other");
  state.counters["docx_mb"] = static_cast<double>(fs::file_size(f.docx)) / 1e6;
  in_turns(state, {"/usr/bin/unzip", "-p", f.docx.string(), "word/document.xml"}, [&] {
    const jsonx::json record = llm::load_attachment(file);
    if (record["kind"] != "text") state.SkipWithError(record.dump().c_str());
  });
}
BENCHMARK(BM_WordText)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
