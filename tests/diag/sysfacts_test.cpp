#include "src/diag/sysfacts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/core/json_strict.h"
#include "src/platform/sysinfo.h"
#include "tests/support/test_app.h"

namespace {

using json = jsonx::json;
using testing_support::put_file;
using testing_support::TempDir;

actionlog::Entry entry(std::int64_t t, std::string name, std::optional<std::string> detail = {}) {
  return actionlog::Entry{t, "app", "ui", std::move(name), std::move(detail), std::nullopt};
}

actionlog::Facts facts(std::optional<std::uint64_t> mem = 8ull << 30) {
  actionlog::Facts f;
  f.os = "Debian GNU/Linux 12 x86_64";
  f.mem_bytes = mem;
  return f;
}

std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST(DiagDump, AreaIsOneOfTheLogsAreas) {
  const std::pair<const char*, const char*> cases[] = {
      {"three", "three"}, {"review", "review"}, {"Three", "app"}, {"", "app"}, {"settings", "app"}};
  for (auto [in, want] : cases)
    EXPECT_EQ(actionlog::diag_json(in, json::object(), facts(), {})["area"], want) << in;
}

TEST(DiagDump, ContextKeepsOnlyFixedFormatMembers) {
  const json page = json::parse(R"({"fps":59.9,"layers":12,"window":"1600x1000@2","name":"текст",
      "Big":3,"a_key_that_is_longer_than_24":1,"flag":true,"ram_gb":999})");
  json ctx = actionlog::diag_json("app", page, facts(), {})["context"];
  EXPECT_EQ(jsonx::dump(ctx), R"({"fps":59.9,"layers":12,"ram_gb":8,"window":"1600x1000@2"})");

  for (const char* window : {"1600 x 1000", "1.5x", "1234567890123456789012345"}) {
    json c = actionlog::diag_json("app", json{{"window", window}}, facts(), {})["context"];
    EXPECT_EQ(jsonx::dump(c), R"({"ram_gb":8})") << window;
  }
  for (const json& not_object : {json(nullptr), json::array(), json("x")})
    EXPECT_EQ(jsonx::dump(actionlog::diag_json("app", not_object, facts(), {})["context"]),
              R"({"ram_gb":8})");
}

TEST(DiagDump, MemoryRoundsToWholeGibibytes) {
  const std::pair<std::optional<std::uint64_t>, int> cases[] = {
      {8'589'934'592ull, 8},
      {17'179'869'184ull, 16},
      {(8ull << 30) + (1ull << 29), 9},
      {(8ull << 30) + (1ull << 29) - 1, 8},
      {std::nullopt, 0}};
  for (auto [bytes, gb] : cases)
    EXPECT_EQ(actionlog::diag_json("app", json::object(), facts(bytes), {})["context"]["ram_gb"],
              gb);
}

TEST(DiagDump, KeysInByteOrderAndAbsentCpuFieldsAsNull) {
  actionlog::Facts f = facts();
  f.cpu.threads = 8;
  f.gpu = "Pro 5500, 8 ГБ";
  f.tz_minutes = -300;
  actionlog::Entry e{5, "notes", "ui", "notes.open", "x=1", true};
  json d = actionlog::diag_json("notes", json::object(), f, {e});
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"actions", "app_version", "area", "context",
                                                  "cpu", "gpu", "os", "schema", "tz"}));
  EXPECT_EQ(jsonx::dump(d["cpu"]),
            R"({"base_mhz":null,"cores":null,"eff_cores":null,"max_mhz":null,"model":null,)"
            R"("perf_cores":null,"threads":8})");
  EXPECT_EQ(jsonx::dump(d["actions"]),
            R"([{"area":"notes","detail":"x=1","kind":"ui","name":"notes.open","ok":true,"t":5}])");
  EXPECT_EQ(d["schema"], 1);
  EXPECT_EQ(d["tz"], -300);
  EXPECT_EQ(d["app_version"], "0.9.296");
}

TEST(DiagDump, ActionsValidNewest500) {
  std::vector<actionlog::Entry> many;
  for (int i = 0; i < 600; ++i) many.push_back(entry(i + 1, "e.n", "i=" + std::to_string(i)));
  many.insert(many.begin() + 300, entry(1, "Bad.Name"));
  json a = actionlog::diag_json("app", json::object(), facts(), many)["actions"];
  ASSERT_EQ(a.size(), 500u);
  EXPECT_EQ(a.front()["detail"], "i=100");
  EXPECT_EQ(a.back()["detail"], "i=599");
}

// Valid entries are small (at most about 260 bytes), so a long system text stands in for the
// rest of a large dump: sized so that 130 entries fill the limit exactly.
TEST(DiagDump, ShedsOldestQuartersUntilItFits) {
  std::string detail;
  for (char k : std::string("abcd")) detail += std::string(1, k) + "=" + std::string(37, 'v') + " ";
  detail.pop_back();
  auto make = [&](int n) {
    std::vector<actionlog::Entry> v;
    for (int i = 1; i <= n; ++i) v.push_back(entry(1'000'000 + i, "e.n", detail));
    return v;
  };
  actionlog::Facts f = facts();
  auto size_with = [&](int n) {
    return jsonx::dump(actionlog::diag_json("app", json::object(), f, make(n))).size();
  };
  const std::size_t per_entry = size_with(2) - size_with(1);
  const std::size_t rest = size_with(130) - f.os.size();
  f.os = std::string(actionlog::DIAG_MAX_BYTES - rest, 'o');
  ASSERT_EQ(size_with(130), actionlog::DIAG_MAX_BYTES) << per_entry;  // fits: nothing shed

  // 200 -> 150 (still too large) -> 113, which fits.
  json d = actionlog::diag_json("app", json::object(), f, make(200));
  EXPECT_LE(jsonx::dump(d).size(), actionlog::DIAG_MAX_BYTES);
  ASSERT_EQ(d["actions"].size(), 113u);
  EXPECT_EQ(d["actions"].front()["t"], 1'000'088);
  EXPECT_EQ(d["actions"].back()["t"], 1'000'200);

  // Still too large with no actions left: returned as it is.
  f.os = std::string(300'000, 'o');
  EXPECT_TRUE(actionlog::diag_json("app", json::object(), f, make(3))["actions"].empty());
}

TEST(DiagDump, GpuText) {
  const std::tuple<const char*, std::uint64_t, const char*> cases[] = {
      {"  Pro 5500 ", 8176, "Pro 5500, 8 ГБ"},
      {"  Pro 5500 ", 0, "Pro 5500"},
      {"   ", 8176, ""},
      {"X", 1535, "X, 1 ГБ"},
      {"X", 1536, "X, 2 ГБ"},
  };
  for (auto [name, mb, want] : cases)
    EXPECT_EQ(actionlog::gpu_text({name, mb}), want) << name << mb;
}

TEST(DiagDump, OsText) {
  using M = std::map<std::string, std::string>;
  const std::string arch(platform::ARCH);
  const std::pair<M, std::string> cases[] = {
      {M{{"NAME", "Debian GNU/Linux"}, {"VERSION_ID", "12"}}, "Debian GNU/Linux 12 " + arch},
      {M{{"NAME", "Ubuntu"}, {"VERSION_ID", "24.04"}}, "Ubuntu 24.04 " + arch},
      {M{{"NAME", "Arch Linux"}, {"VERSION_ID", "rolling"}}, "Arch Linux " + arch},
      {M{{"NAME", "Fedora Linux"}}, "Fedora Linux " + arch},
      {M{}, "Linux " + arch},
  };
  for (const auto& [fields, want] : cases) EXPECT_EQ(actionlog::os_string_from(fields), want);
}

// A made-up sysfs and /proc/cpuinfo: a hybrid part with 2 performance cores (4 threads) and 2
// efficient ones.
TEST(CpuInfo, FromKernelFiles) {
  TempDir dir;
  const auto root = dir.path();
  put_file(root / "cpuinfo",
           std::string("processor\t: 0\nmodel name\t: 12th  Gen\tIntel(R)  Core ") +
               std::string("\0\0", 2) + "\n");
  put_file(root / "cpu/online", "0-5\n");
  const int core_of[] = {0, 0, 1, 1, 8, 9};
  for (int k = 0; k < 6; ++k) {
    const auto top = root / ("cpu/cpu" + std::to_string(k)) / "topology";
    put_file(top / "physical_package_id", "0\n");
    put_file(top / "core_id", std::to_string(core_of[k]) + "\n");
  }
  put_file(root / "cpu/cpu0/cpufreq/base_frequency", "2600000\n");
  put_file(root / "cpu/cpu0/cpufreq/cpuinfo_max_freq", "400\n");
  put_file(root / "dev/cpu_core/cpus", "0-3\n");
  put_file(root / "dev/cpu_atom/cpus", "4,5\n");
  cpuinfo::Sources from{(root / "cpuinfo").string(), (root / "cpu").string(),
                        (root / "dev").string()};
  cpuinfo::CpuInfo c = cpuinfo::read(from);
  EXPECT_EQ(c.model, "12th Gen Intel(R) Core");
  EXPECT_EQ(c.cores, 4u);
  EXPECT_EQ(c.base_mhz, 2600u);
  EXPECT_EQ(c.max_mhz, std::nullopt);  // 400 kHz rounds to 0 MHz
  EXPECT_EQ(c.perf_cores, 2u);
  EXPECT_EQ(c.eff_cores, 2u);

  // One performance level, and a brand made of NULs only.
  std::filesystem::remove_all(root / "dev/cpu_atom");
  put_file(root / "cpuinfo", std::string("model name\t: ") + std::string(8, '\0') + "\n");
  c = cpuinfo::read(from);
  EXPECT_EQ(c.model, std::nullopt);
  EXPECT_EQ(c.perf_cores, std::nullopt);
  EXPECT_EQ(c.eff_cores, std::nullopt);
}

}  // namespace
