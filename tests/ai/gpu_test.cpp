/*
 * Checks how a graphics card's memory and name are read from nvidia-smi output. Raw text goes
 * straight to the parser first; then a script on PATH plays the program, steered through
 * environment variables, which covers the way from launch to result.
 */
#include "src/ai/gpu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/core/json_strict.h"
#include "src/shell/json.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The largest memory wins and a later line wins a tie, so two 8192 lines give "second". A line
// whose first field is not a positive whole number is skipped: 18446744073709551616 is one past
// the 64-bit range, which leaves 2048.
TEST(GpuDescription, ReadsNvidiaSmiLines) {
  const struct {
    const char* out;
    std::uint64_t vram_mb;
    const char* name;
  } cases[] = {
      {"8192, NVIDIA GeForce RTX 4060\n", 8192, "NVIDIA GeForce RTX 4060"},
      {"8192, small\n24576, big\n", 24576, "big"},
      {"24576, big\n8192, small\n", 24576, "big"},
      {"8192, first\n8192, second\n", 8192, "second"},
      {"[N/A], broken\n0, none\n-5, negative\n, empty\n", 0, ""},
      {"4096", 4096, ""},
      {"+6144 , padded , extra, fields\n", 6144, "padded"},
      {"8192, a\r\n12288, b\r\n", 12288, "b"},
      {"18446744073709551616, too large\n2048, fits\n", 2048, "fits"},
      {"12.5, fractional\n", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const llm::GpuInfo got = llm::parse_nvidia_smi(c.out);
    EXPECT_EQ(got.vram_mb, c.vram_mb) << c.out;
    EXPECT_EQ(got.name, c.name) << c.out;
    EXPECT_EQ(got.source, c.vram_mb ? "nvidia-smi" : "") << c.out;
  }
  EXPECT_EQ(jsonx::dump(llm::to_json({8192, "Карта", "nvidia-smi"})),
            R"({"vram_mb":8192,"name":"Карта","source":"nvidia-smi"})");
}

// The program as found on PATH: its arguments, its exit status, and its absence.
TEST(GpuDescription, AsksTheProgramOnThePath) {
  TempDir bin;
  TempDir empty;
  const fs::path args = bin.path() / "args";
  // The interpreter paths are absolute because PATH is about to hold this folder alone.
  testing_support::put_file(bin.path() / "nvidia-smi",
                            "#!/bin/sh\nexec /usr/bin/python3 " VORN_PEERS_DIR
                            "/nvidia_smi.py \"$@\"\n");
  fs::permissions(bin.path() / "nvidia-smi", fs::perms::owner_all);
  ScopedEnv env("PATH", bin.path().string());
  env.set("NVIDIA_SMI_STAND_IN_ARGS", args.string());
  env.set("NVIDIA_SMI_STAND_IN_OUT", "8192, one\r\n16384, two\r\n");

  const llm::GpuInfo got = llm::gpu_info();
  EXPECT_EQ(got.vram_mb, 16384u);
  EXPECT_EQ(got.name, "two");
  EXPECT_EQ(got.source, "nvidia-smi");
  EXPECT_EQ(testing_support::slurp(args),
            "--query-gpu=memory.total,name\n--format=csv,noheader,nounits\n");

  // Lines printed before a failure are not trusted.
  env.set("NVIDIA_SMI_STAND_IN_EXIT", "3");
  // The output variable still holds two good lines, so the zero comes from exit status 3.
  EXPECT_EQ(llm::gpu_info_sync().vram_mb, 0u);
  EXPECT_EQ(jsonx::dump(llm::gpu_info_command()), R"({"vram_mb":0,"name":"","source":""})");

  env.set("PATH", empty.path().string());
  // The first call found 16384, so a result must not be kept between calls.
  const llm::GpuInfo none = llm::gpu_info();
  EXPECT_EQ(none.vram_mb, 0u);
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.source, "");
}

}  // namespace
