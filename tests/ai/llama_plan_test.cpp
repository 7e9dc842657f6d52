/*
 * Pins down the choices around running llama-server: the layers and context that fit the video
 * memory, the arguments, the lookup of program and weights on disk, and the stored settings. Most
 * tests walk a table of inputs and compare exact results, including the Russian wording shown to
 * the user. The program files are one-letter dummies, since the lookup goes by name, place and
 * being a file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/ai/llama.h"
#include "src/core/json_strict.h"
#include "src/shell/json.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::put_file;
using testing_support::TempDir;

// The pairs sit on both sides of each memory threshold: 7000 still gets 99 layers, 6999 only 24. A
// context of 0 means choose by memory; any other value is held within 512 to 131072, so 100
// becomes 512 and 200000 becomes 131072. An explicit context does not change the layer count: 5000
// keeps 24 layers even with 131072.
TEST(LlamaPlan, LayersAndContextFromTheVideoMemory) {
  const struct {
    std::uint64_t vram;
    std::uint32_t ctx;
    std::uint32_t layers;
    std::uint32_t context;
  } cases[] = {
      {24000, 0, 99, 32768}, {12000, 0, 99, 32768},
      {11999, 0, 99, 16384}, {9000, 0, 99, 16384},
      {8999, 0, 99, 8192},   {7000, 0, 99, 8192},
      {6999, 0, 24, 8192},   {5000, 0, 24, 8192},
      {4999, 0, 8, 8192},    {1, 0, 8, 8192},
      {0, 0, 0, 8192},       {12000, 4096, 99, 4096},
      {12000, 100, 99, 512}, {0, 200000, 0, 131072},
      {5000, 512, 24, 512},  {5000, 131072, 24, 131072},
  };
  for (const auto& c : cases) {
    const llama::Layers got = llama::layer_plan(c.vram, c.ctx);
    EXPECT_EQ(got.layers, c.layers) << c.vram << " " << c.ctx;
    EXPECT_EQ(got.context, c.context) << c.vram << " " << c.ctx;
  }
}

// The q8_0 key cache needs both conditions: at 99 layers it appears at 4097 but not at 4096, and
// with 0 layers it stays away even at 32768.
TEST(LlamaPlan, ArgumentsKeepTheKeyCacheSmallOnlyForLongContextsOnTheCard) {
  const std::vector<std::string> base = {"-m",     "/m/w.gguf", "--host", "127.0.0.1",
                                         "--port", "9000",      "-ngl",   "99",
                                         "-c",     "4096",      "--jinja"};
  EXPECT_EQ(llama::build_args("/m/w.gguf", 9000, 99, 4096), base);
  std::vector<std::string> longer = base;
  // Index 9 is the value after -c, and index 7 below is the one after -ngl; a change in the order
  // of the base list must move both.
  longer[9] = "4097";
  longer.insert(longer.end(), {"--cache-type-k", "q8_0"});
  EXPECT_EQ(llama::build_args("/m/w.gguf", 9000, 99, 4097), longer);
  std::vector<std::string> cpu = base;
  cpu[7] = "0";
  cpu[9] = "32768";
  EXPECT_EQ(llama::build_args("/m/w.gguf", 9000, 0, 32768), cpu);
}

// The last digit picks the form: 1 takes "слой", 2 to 4 take "слоя", the rest "слоёв". Endings 11
// to 14 override that, which is why 112 reads "слоёв" although it ends in 2. The values 0 and 99
// skip counting and have phrases of their own, 99 meaning all layers.
TEST(LlamaPlan, WordsWithTheRussianPlural) {
  const struct {
    std::uint32_t layers;
    const char* words;
  } cases[] = {
      {0, "все слои на процессоре, контекст 8192"},
      {99, "все слои на видеокарте, контекст 8192"},
      {1, "1 слой на видеокарте, контекст 8192"},
      {2, "2 слоя на видеокарте, контекст 8192"},
      {5, "5 слоёв на видеокарте, контекст 8192"},
      {8, "8 слоёв на видеокарте, контекст 8192"},
      {11, "11 слоёв на видеокарте, контекст 8192"},
      {14, "14 слоёв на видеокарте, контекст 8192"},
      {21, "21 слой на видеокарте, контекст 8192"},
      {22, "22 слоя на видеокарте, контекст 8192"},
      {24, "24 слоя на видеокарте, контекст 8192"},
      {112, "112 слоёв на видеокарте, контекст 8192"},
  };
  for (const auto& c : cases) EXPECT_EQ(llama::plan_words(c.layers, 8192), c.words) << c.layers;
}

// An empty argument still gets its separator, hence the two spaces before the tabbed part, and an
// empty program leaves a leading space.
TEST(LlamaPlan, CommandLineQuotesOnlyPartsWithASpace) {
  EXPECT_EQ(llama::command_line("/opt/my llama/llama-server", {"-m", "/m/a b.gguf", "", "a\tb"}),
            "\"/opt/my llama/llama-server\" -m \"/m/a b.gguf\"  a\tb");
  EXPECT_EQ(llama::command_line("", {"-c"}), " -c");
}

// A path to the file itself matches whatever the case and with .exe, but searching the folder
// "odd" does not find that same file. A folder is tried in order: its top, then build/bin, then
// bin; "flat" and "nested" each hold two candidates to prove it. A directory named llama-server
// does not count, and a symlinked folder stays unresolved in the answer.
TEST(LlamaPlan, ServerExeTakesTheProgramOrLooksInAFolder) {
  TempDir d;
  const fs::path top = d.path();
  put_file(top / "odd" / "Llama-Server.EXE", "x");
  put_file(top / "odd" / "server", "x");
  put_file(top / "odd" / "llama-serve", "x");
  put_file(top / "nested" / "build" / "bin" / "llama-server", "x");
  put_file(top / "nested" / "bin" / "llama-server", "x");
  put_file(top / "flat" / "llama-server", "x");
  put_file(top / "flat" / "build" / "bin" / "llama-server", "x");
  put_file(top / "binonly" / "bin" / "llama-server", "x");
  fs::create_directories(top / "dirname" / "llama-server");
  fs::create_directory_symlink(top / "flat", top / "link");
  const struct {
    fs::path path;
    std::optional<fs::path> want;
  } cases[] = {
      {top / "odd" / "Llama-Server.EXE", top / "odd" / "Llama-Server.EXE"},
      {top / "odd" / "server", std::nullopt},
      {top / "odd" / "llama-serve", std::nullopt},
      {top / "odd", std::nullopt},
      {top / "nested", top / "nested" / "build" / "bin" / "llama-server"},
      {top / "flat", top / "flat" / "llama-server"},
      {top / "binonly", top / "binonly" / "bin" / "llama-server"},
      {top / "dirname", std::nullopt},
      {top / "link", top / "link" / "llama-server"},
      {top / "missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(llama::server_exe(c.path), c.want) << c.path;
}

// Text first has to look like a path: a drive letter with either slash, a double-backslash share,
// or an absolute path longer than "/". Anything else answers is_path false with no error, so
// ordinary input draws no complaint. Outer spaces and quotes are dropped before the check, and a
// line break rules a path out.
TEST(LlamaPlan, CheckPathTellsWhatLiesThere) {
  TempDir d;
  const std::string top = d.path().string();
  put_file(d.path() / "flat" / "llama-server", "x");
  put_file(d.path() / "notes.txt", "x");
  fs::create_directories(d.path() / "empty");
  // The slash plus 400 letters makes 401 bytes, one over the limit.
  const std::string long_path = "/" + std::string(400, 'a');
  const struct {
    std::string path;
    std::string answer;  // {is_path, exe, error} as written
  } cases[] = {
      {"llama", R"({"is_path":false,"exe":"","error":""})"},
      {"/", R"({"is_path":false,"exe":"","error":""})"},
      {"  \"\" ", R"({"is_path":false,"exe":"","error":""})"},
      {long_path, R"({"is_path":false,"exe":"","error":""})"},
      {"/opt/x\n/opt/y", R"({"is_path":false,"exe":"","error":""})"},
      {"C:\\llama",
       R"({"is_path":true,"exe":"","error":"по пути C:\\llama ничего нет — проверьте, туда ли распакован архив"})"},
      {"d:/llama",
       R"({"is_path":true,"exe":"","error":"по пути d:/llama ничего нет — проверьте, туда ли распакован архив"})"},
      {"\\\\srv\\share",
       R"({"is_path":true,"exe":"","error":"по пути \\\\srv\\share ничего нет — проверьте, туда ли распакован архив"})"},
      {"/opt/x-missing",
       R"({"is_path":true,"exe":"","error":"по пути /opt/x-missing ничего нет — проверьте, туда ли распакован архив"})"},
      {" \"" + top + "/flat\" ",
       R"({"is_path":true,"exe":")" + top + R"(/flat/llama-server","error":""})"},
      {top + "/empty",
       R"({"is_path":true,"exe":"","error":"папка )" + top +
           R"(/empty есть, а llama-server в ней нет. Загляните внутрь: у архивов llama.cpp файлы часто лежат ещё в одной папке."})"},
      {top + "/notes.txt", R"({"is_path":true,"exe":"","error":")" + top +
                               R"(/notes.txt — это файл, но не llama-server"})"},
  };
  // Comparing the dumped text makes key order and the exact message part of the check.
  for (const auto& c : cases) EXPECT_EQ(jsonx::dump(llama::llama_check_path(c.path)), c.answer);
  // 400 bytes is still a path.
  EXPECT_TRUE(llama::llama_check_path(long_path.substr(0, 400))["is_path"].get<bool>());
}

TEST(LlamaPlan, WeightsPathStaysInTheModelsFolder) {
  testing_support::DataHome home;
  testing_support::TestApp t;
  // This has to run before with_root, while no storage root exists; the same app must then see the
  // root set later.
  EXPECT_EQ(llm::llm_weights_path(t.app(), "m", "w.gguf").error(), "storage root not set");
  const fs::path root = home.with_root();
  // A file name is refused for a slash, a backslash or two dots in a row, so "x..gguf" fails even
  // without a separator.
  for (const char* bad : {"a/b.gguf", "a\\b.gguf", "../x.gguf", "x..gguf", ".."}) {
    auto got = llm::llm_weights_path(t.app(), "m", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "имя файла весов недопустимо") << bad;
  }
  // The model name is cleaned where the file name is refused: the slash and colon drop out, and
  // ".." turns into "_", which keeps the folder directly under _models.
  EXPECT_EQ(llm::llm_weights_path(t.app(), "org/model:q4", "w.gguf").value(),
            (root / "files" / "_models" / "orgmodelq4" / "w.gguf").string());
  EXPECT_EQ(llm::llm_weights_path(t.app(), "..", "w.gguf").value(),
            (root / "files" / "_models" / "_" / "w.gguf").string());
}

TEST(LlamaPlan, SetPathStoresTheSettingsAsGiven) {
  LlamaState state;
  // Starting from 9 shows that the call really writes both numbers.
  state.idle_min = 9;
  state.ctx = 9;
  EXPECT_TRUE(llama::llama_set_path(state, " \"/opt/my llama\" ", 5, 200000).is_null());
  EXPECT_EQ(state.exe, fs::path("/opt/my llama"));
  EXPECT_EQ(state.idle_min, 5u);
  // The context is stored unclamped; layer_plan is what cuts 200000 down to 131072.
  EXPECT_EQ(state.ctx, 200000u);
  // Quotes around nothing clear the program, and absent numbers are stored as 0 instead of keeping
  // the old 5 and 200000.
  llama::llama_set_path(state, "  \"\" ", std::nullopt, std::nullopt);
  EXPECT_FALSE(state.exe);
  EXPECT_EQ(state.idle_min, 0u);
  EXPECT_EQ(state.ctx, 0u);
  // A path is set first so that the next call, given none, has something to clear.
  llama::llama_set_path(state, "/x", 1, 1);
  llama::llama_set_path(state, std::nullopt, 1, 1);
  EXPECT_FALSE(state.exe);
}

}  // namespace
