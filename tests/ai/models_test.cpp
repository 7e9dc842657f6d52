#include "src/ai/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "src/ai/tools.h"
#include "tests/support/test_app.h"

namespace {

using models::Asset;
using models::MirrorItem;
using testing_support::put_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> paths(const std::vector<Asset>& assets) {
  std::vector<std::string> out;
  for (const Asset& a : assets) out.push_back(a.path);
  return out;
}

TEST(ModelCatalogue, HoldsElevenModelsInOrderWithHubFilesPinnedToARevision) {
  const auto& cat = models::builtin_catalogue();
  std::vector<std::string> ids;
  for (const auto& m : cat.models) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "qwen-image-2512", "z-image-turbo", "qwen-edit-inpaint", "birefnet-general",
                     "birefnet-portrait", "birefnet-matting", "esrgan-fast", "esrgan-quality",
                     "depth-anything-v2-small", "qwen35-9b", "qwen36-27b"}));
  for (const auto& m : cat.models) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.commercial, "yes");
    EXPECT_EQ(m.install, models::Install::Auto);
    EXPECT_FALSE(m.gated);
    for (const Asset& a : m.assets) {
      if (a.native) continue;
      EXPECT_EQ(a.file_size, a.size) << a.path;
      if (!a.url.empty()) {
        EXPECT_TRUE(a.url.starts_with(cat.hub + "/") && a.url.find("/resolve/") != std::string::npos)
            << a.url;
      }
    }
  }
  const auto* q = models::model_def_in(cat, "qwen-image-2512");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->assets[0].url,
            "https://huggingface.co/unsloth/Qwen-Image-2512-GGUF/resolve/"
            "1626d7531f84b4d2ea1cd6d2e69f41ec027dd354/qwen-image-2512-Q4_K_M.gguf");
  // Native code carries no digest here, so nothing native is installable from the built-in table.
  EXPECT_TRUE(cat.runtime.native);
  EXPECT_TRUE(cat.runtime.sha256.empty());
}

TEST(ModelCatalogue, LooksUpIdsExactly) {
  EXPECT_NE(models::model_def("esrgan-fast"), nullptr);
  for (const char* id : {"ESRGAN-fast", "esrgan-fast ", "", "esrgan"})
    EXPECT_EQ(models::model_def(id), nullptr) << id;
}

TEST(ModelCatalogue, ReplacesTheWindowsLibrariesWithTheRuntimeOnce) {
  EXPECT_EQ(paths(models::assets_of(*models::model_def("esrgan-fast"))),
            (std::vector<std::string>{"libonnxruntime.so", "model.onnx", "model.data"}));
  EXPECT_EQ(paths(models::assets_of(*models::model_def("qwen35-9b"))),
            (std::vector<std::string>{"Qwen3.5-9B-Q4_K_M.gguf"}));
  models::ModelDef odd;
  for (const char* p : {"a.onnx", "DirectML.dll", "b.onnx", "onnxruntime.dll"})
    odd.assets.push_back(Asset{.path = p});
  Asset runtime{.path = "rt.so", .native = true};
  const auto got = models::assets_of(odd, runtime);
  EXPECT_EQ(paths(got), (std::vector<std::string>{"a.onnx", "rt.so", "b.onnx"}));
  EXPECT_TRUE(got[1].native);
}

TEST(ModelFolders, CleanTheIdIntoOneFolderName) {
  const fs::path files = "/r/files";
  const std::pair<const char*, const char*> cases[] = {
      {"a/b:c", "abc"}, {"", "_"}, {"...", "_"}, {"/:\\", "_"}, {".x.", ".x."}, {"m\\n", "mn"}};
  for (auto [id, name] : cases)
    EXPECT_EQ(models::model_dir_in(files, id), files / "_models" / name) << id;
}

TEST(ModelFolders, AssetIsPresentOnlyWhenNonEmptyAndOfItsSize) {
  TempDir t;
  put_file(t.path() / "empty", "");
  put_file(t.path() / "four", "abcd");
  struct Case {
    const char* path;
    std::uint64_t file_size;
    bool ok;
  } cases[] = {{"missing", 0, false}, {"empty", 0, false}, {"four", 0, true},
               {"four", 4, true},     {"four", 5, false},  {"four", 3, false}};
  for (const Case& c : cases)
    EXPECT_EQ(models::asset_ok(t.path(), Asset{.path = c.path, .file_size = c.file_size}), c.ok)
        << c.path << " " << c.file_size;
}

TEST(ModelStatus, ReportsPartialFromFinalFilesOnlyWithoutHashing) {
  TempDir t;
  const auto* def = models::model_def("esrgan-fast");
  const fs::path dir = models::model_dir_in(t.path(), def->id);
  // Right length, wrong content: present. One byte short: absent with its real length. A part
  // file is not looked at.
  put_file(dir / "model.onnx", std::string(42443, 'x'));
  put_file(dir / "model.data", std::string(4836095, 'x'));
  put_file(dir / "libonnxruntime.so.part", "partial");
  const auto s = models::status_of(t.path(), *def);
  EXPECT_EQ(s["state"], "partial");
  EXPECT_EQ(s["role"], "upscale");
  EXPECT_EQ(s["assets"].dump(),
            R"([{"name":"libonnxruntime.so","present":false,"bytes":0},)"
            R"({"name":"model.onnx","present":true,"bytes":42443},)"
            R"({"name":"model.data","present":false,"bytes":4836095}])");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "purpose", "note", "role", "install",
                                            "gated", "license", "manual_url", "holder", "spdx",
                                            "license_url", "commercial", "state", "assets",
                                            "dir"}));
  // A fresh root: missing, and no folder made.
  const auto fresh = models::status_of(t.path() / "none", *def);
  EXPECT_EQ(fresh["state"], "missing");
  EXPECT_FALSE(fs::exists(t.path() / "none"));
}

TEST(ModelCatalogueFile, ReplacesOnlyThePartsItNamesAndRefusesWrongShapes) {
  auto got = models::parse_catalogue(
      R"({"hub": "https://hub.test:1", "ffmpeg": {"anything": 1},
          "runtime": {"path": "rt.so", "url": "u", "member": "m", "sha256": "", "size": 5,
                      "native": false},
          "models": [{"id": "m1", "role": "effect", "install": "manual", "gated": true,
                      "assets": [{"path": "a", "size": 3}]}]})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->hub, "https://hub.test:1");
  ASSERT_EQ(got->models.size(), 1u);
  EXPECT_EQ(got->models[0].install, models::Install::Manual);
  EXPECT_TRUE(got->models[0].gated);
  EXPECT_FALSE(got->models[0].assets[0].native);
  // The runtime stays native code whatever the file says.
  EXPECT_TRUE(got->runtime.native);
  auto runtime_only = models::parse_catalogue(R"({"runtime": {"path": "x.so"}})");
  ASSERT_TRUE(runtime_only);
  EXPECT_EQ(runtime_only->models.size(), 11u);

  for (const char* bad : {R"([])", R"({"models": {}})", R"({"models": [{"assets": []}]})",
                          R"({"models": [{"id": "x"}]})",
                          R"({"models": [{"id": "x", "assets": [{"path": "a", "size": -1}]}]})",
                          R"({"models": [{"id": "x", "install": "later", "assets": []}]})",
                          R"({"hub": 1})", R"({"runtime": {"url": "u"}})"})
    EXPECT_FALSE(models::parse_catalogue(bad)) << bad;
}

TEST(MirrorPick, TakesOnlyTheCataloguesDigestWhereThereIsOne) {
  const std::string sum(64, 'a');
  const std::vector<MirrorItem> items = {
      {.id = "m/f", .name = "", .url = "https://mirror/by-key"},
      {.id = "", .name = "", .url = " ", .sha256 = std::string(64, 'A')},
      {.id = "", .name = "", .url = "https://mirror/by-sum", .sha256 = std::string(64, 'b')},
      {.id = "", .name = "m/g", .url = "https://mirror/by-name"},
      {.id = "", .name = "h", .url = "https://mirror/by-path"},
      {.id = "m/plain", .name = "", .url = "http://mirror/plain"},
  };
  struct Case {
    const char* path;
    std::string sha;
    const char* want;  // nullptr: none
  } cases[] = {
      // The digest matches (any case) an item without an address: the catalogue's address, and
      // the item of the same key is not taken.
      {"f", sum, nullptr},
      {"f", std::string(64, 'B'), "https://mirror/by-sum"},
      // A digest no item has: never a key match, which would bring its own file.
      {"g", std::string(64, 'c'), nullptr},
      {"f", "", "https://mirror/by-key"},
      {"g", "", "https://mirror/by-name"},
      {"h", "", "https://mirror/by-path"},
      {"z", "", nullptr},
      {"plain", "", nullptr},
  };
  for (const Case& c : cases) {
    const MirrorItem* got = models::mirror_pick(items, "m", c.path, c.sha);
    EXPECT_EQ(got ? got->url : std::string("none"), c.want ? c.want : "none")
        << c.path << " " << c.sha;
  }
  EXPECT_EQ(models::mirror_pick({}, "m", "f", ""), nullptr);
}

TEST(MirrorList, ReadsItemsWithMissingKeysAndRefusesOtherShapes) {
  auto got = models::parse_mirror(R"([{"id": "m/f", "url": "u", "size": 7}, {}])");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].size, 7u);
  EXPECT_EQ((*got)[1].url, "");
  for (const char* bad : {"", "{}", "null", "[1]", R"([{"size": "7"}])", R"([{"url": 3}])"})
    EXPECT_FALSE(models::parse_mirror(bad)) << bad;
}

TEST(ModelInstallRules, RetriesOnlyWhatAnotherAttemptCanMend) {
  const std::pair<const char*, bool> cases[] = {
      {"http:404", false},        {"http:401", false},       {"net:cert", false},
      {"dl:size", false},         {"x: в архиве нет «m»", false},
      {"x: архив не читается (y)", false},
      {"Источник закрыт доступом (403). «M» …", false},
      {"http:500", true},         {"http:503", true},        {"net:timeout", true},
      {"net:connect", true},      {"dl:cut", true},          {"dl:empty", true},
      {"dl:sum:model.onnx", true}, {"dl:io:No space left on device", true},
      {"tar не запустился: x", true}};
  for (auto [text, want] : cases) EXPECT_EQ(models::resumable(text), want) << text;

  for (auto [url, want] : {std::pair{"a.tgz", true}, {"a.TAR.GZ", true}, {"a.tar", false},
                           {"a.zip", false}, {"a.gz", false}})
    EXPECT_EQ(models::is_targz(url), want) << url;
}

TEST(ModelInstallRules, SendsTheTokenOnlyToTheHubsOwnAuthority) {
  const char* hub = "https://hub.test:8443";
  const std::pair<const char*, bool> cases[] = {
      {"https://hub.test:8443/o/r/resolve/x/f", true},
      {"https://HUB.test:8443/o/r/resolve/x/f", true},
      {"https://hub.test/o/r", false},
      {"http://hub.test:8443/o/r", false},
      {"https://hub.test.evil:8443/o", false},
      {"https://evil.test:8443/hub.test:8443/", false},
      {"https://hub.test:8443@evil.test/", false},
      {"https://maker.test:8443/assets/models/m/f", false},
  };
  for (auto [url, want] : cases) EXPECT_EQ(models::token_goes_to(url, hub), want) << url;
  EXPECT_TRUE(models::token_goes_to("https://huggingface.co/a", "https://huggingface.co"));
  EXPECT_TRUE(models::token_goes_to("https://huggingface.co:443/a", "https://huggingface.co"));
}

TEST(ModelInstallRules, SalvagesOnlyPlainDownloadsCutShort) {
  TempDir t;
  const fs::path& d = t.path();
  const std::vector<Asset> assets = {
      // Longer than its part: becomes the part.
      {.path = "a", .size = 10, .file_size = 10},
      // Shorter than its part: deleted, the part stays.
      {.path = "b", .size = 10, .file_size = 10},
      // An archive member of the wrong size: deleted even though it is longer than the part.
      {.path = "c", .member = "x/c", .size = 10, .file_size = 20},
      // Longer than the download: stale.
      {.path = "e", .size = 10, .file_size = 10},
      // Complete: untouched.
      {.path = "f", .size = 3, .file_size = 3},
  };
  put_file(d / "a", "123456");
  put_file(d / "a.part", "12");
  put_file(d / "b", "1");
  put_file(d / "b.part", "123");
  put_file(d / "c", "12345");
  put_file(d / "e", "123456789012");
  put_file(d / "f", "abc");
  models::salvage(d, assets);
  EXPECT_FALSE(fs::exists(d / "a"));
  EXPECT_EQ(testing_support::slurp(d / "a.part"), "123456");
  EXPECT_FALSE(fs::exists(d / "b"));
  EXPECT_EQ(testing_support::slurp(d / "b.part"), "123");
  EXPECT_FALSE(fs::exists(d / "c"));
  EXPECT_FALSE(fs::exists(d / "c.part"));
  EXPECT_FALSE(fs::exists(d / "e"));
  EXPECT_EQ(testing_support::slurp(d / "f"), "abc");
}

// The attempts of one file against a scripted run of failures: the waits asked for, in order.
struct Script {
  std::deque<std::pair<std::string, std::uint64_t>> steps;  // error ("" = success), part length
  std::uint64_t len = 0;
  std::vector<long long> waits;
  int attempts = 0;
  std::expected<void, std::string> run() {
    return models::run_attempts({[&]() -> std::expected<void, std::string> {
                                   ++attempts;
                                   auto [error, grown] = steps.front();
                                   steps.pop_front();
                                   len = grown;
                                   if (error.empty()) return {};
                                   return std::unexpected(error);
                                 },
                                 [&] { return len; },
                                 [&](std::chrono::milliseconds w) { waits.push_back(w.count()); }});
  }
};

TEST(ModelInstallRules, WaitsLongerWhileNothingArrivesAndStopsAfterFiveFlatAttempts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> steps;
    std::string want;  // "" = success
    std::vector<long long> waits;
  } cases[] = {
      {"never a byte",
       {{"net:connect", 0}, {"net:connect", 0}, {"net:connect", 0}, {"net:connect", 0},
        {"net:connect", 0}, {"", 0}},
       "net:connect",
       {1500, 10000, 20000, 40000}},
      {"always cut but growing",
       {{"dl:cut", 10}, {"dl:cut", 20}, {"dl:cut", 30}, {"dl:cut", 40}, {"dl:cut", 50}, {"", 60}},
       "",
       {1500, 1500, 1500, 1500, 1500}},
      {"growth resets the count",
       {{"net:timeout", 0}, {"net:timeout", 0}, {"net:timeout", 5}, {"net:timeout", 5},
        {"", 9}},
       "",
       {1500, 10000, 1500, 10000}},
      {"digest mismatch restarts from zero each time",
       {{"dl:sum:f", 0}, {"dl:sum:f", 0}, {"dl:sum:f", 0}, {"dl:sum:f", 0}, {"dl:sum:f", 0}},
       "dl:sum:f",
       {1500, 10000, 20000, 40000}},
      {"a 4xx is final at once", {{"http:404", 0}}, "http:404", {}},
      {"a refused source after a retry", {{"net:timeout", 3}, {"http:401", 3}}, "http:401",
       {1500}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.steps.assign(c.steps.begin(), c.steps.end());
    auto got = s.run();
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
    EXPECT_EQ(s.waits, c.waits);
  }
}

TEST(ToolTable, NamesBothToolsAndRefusesWrongShapes) {
  const auto& t = tools::builtin_table();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, "llama");
  EXPECT_EQ(t[0].exe, "llama-server");
  ASSERT_TRUE(t[0].build);
  EXPECT_EQ(t[0].build->build, "b11149");
  EXPECT_EQ(t[1].id, "sd");
  EXPECT_FALSE(t[1].build);
  EXPECT_EQ(tools::urls_of(t[0], *t[0].build).size(), 2u);
  EXPECT_TRUE(tools::urls_of(t[0], *t[0].build)[0].ends_with(
      "/assets/tools/llama/b11149/llama-b11149-bin-ubuntu-x64.tar.gz"));

  auto got = tools::parse_tools(
      R"({"tools": [{"id": "llama", "title": "T", "exe": "e", "page": "p",
                     "build": {"build": "b1", "archive": "a.tgz", "sha256": "s", "size": 3,
                               "release_url": "r"}},
                    {"id": "sd", "title": "S", "exe": "sd-cli", "page": "p", "build": null}]})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0].build->release_url, "r");
  EXPECT_FALSE((*got)[1].build);
  EXPECT_EQ(tools::parse_tools(R"({"models": []})")->size(), 2u);
  for (const char* bad : {R"({"tools": {}})", R"({"tools": [{"id": "x"}]})",
                          R"({"tools": [{"id": "x", "title": "", "exe": "", "page": "",
                                         "build": {"build": "b"}}]})"})
    EXPECT_FALSE(tools::parse_tools(bad)) << bad;
}

TEST(ToolProbe, PassesOnAnyOutputOrExitZeroAndFailsOnSilence) {
  TempDir t;
  // Prints only when asked for its usage, then fails.
  const char* usage_only = "#!/bin/sh\n[ \"$1\" = --help ] && echo usage\nexit 1\n";
  struct Case {
    const char* name;
    const char* file;
    const char* script;  // nullptr: no file
    bool runs;
  } cases[] = {
      {"prints its usage and exits 1", "tool", "#!/bin/sh\necho usage >&2\nexit 1\n", true},
      {"silent exit 0", "tool", "#!/bin/sh\nexit 0\n", true},
      {"silent exit 3", "tool", "#!/bin/sh\nexit 3\n", false},
      {"its loader could not start it", "tool",
       "#!/bin/sh\necho 'tool: error while loading shared libraries: libx.so.1' >&2\nexit 127\n",
       false},
      {"sd-cli is asked for --help", "sd-cli", usage_only, true},
      {"others are asked for --version", "llama-server", usage_only, false},
      {"not startable", "tool", nullptr, false},
  };
  for (const Case& c : cases) {
    const fs::path exe = t.path() / c.name / c.file;
    if (c.script) {
      put_file(exe, c.script);
      fs::permissions(exe, fs::perms::owner_all);
    }
    EXPECT_EQ(tools::probe_runs(exe), c.runs) << c.name;
  }
}

}  // namespace
