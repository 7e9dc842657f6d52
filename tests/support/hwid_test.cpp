/*
 * Checks how the hardware fingerprint is put together from the routing table, the interfaces'
 * address files and the machine id. The first two tests use fixed texts and a made-up folder tree,
 * so their results do not depend on the host. The last one reads the real files and hashes the
 * same text through a shell pipeline, which gives a second, independent computation to compare
 * with.
 */
#include "src/support/hwid.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/test_app.h"

namespace {

using testing_support::put_file;
using testing_support::TempDir;

std::string shell_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The first word of sha256sum's line.
std::string sha256sum(const std::string& pipeline) {
  std::string line = shell_out(pipeline + " | sha256sum");
  return line.substr(0, line.find(' '));
}

TEST(Fingerprint, AddressTexts) {
  // A group that is not hex is skipped, so the zz case still yields six bytes. Five groups or an
  // all-zero address give an empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"a4:83:e7:0b:1c:2d\n", "a483e70b1c2d"},
      {"A4:83:E7:0B:1C:2D", "a483e70b1c2d"},
      {"0:1c:42:5:6:7", "001c42050607"},
      {"a4:83:zz:e7:0b:1c:2d", "a483e70b1c2d"},
      {"+a4:83:e7:0b:1c:2d", "a483e70b1c2d"},
      {"00:00:00:00:00:00", ""},
      {"a4:83:e7:0b:1c", ""},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(hwid::mac_text(in), want) << in;
  EXPECT_EQ(hwid::id_text("3d1219c7c4c5404aaa1f6d2a48adfda4\n"),
            "3D1219C7C4C5404AAA1F6D2A48ADFDA4");
  EXPECT_EQ(hwid::id_text("3d1219c7c4c5404aaa1f6d2a48adfd"), "");
  EXPECT_EQ(hwid::id_text("3d1219c7c4c5404aaa1f6d2a48adfdag"), "");
}

// The default route's interface wins over names that sort first; without routes, the first
// interface by name that has an address.
TEST(Fingerprint, PrimaryInterface) {
  TempDir dir;
  hwid::Sources from{dir.path() / "route", dir.path() / "net", dir.path() / "machine-id"};
  put_file(from.net / "lo/address", "00:00:00:00:00:00\n");
  put_file(from.net / "aaa0/address", "02:00:00:00:00:0a\n");
  put_file(from.net / "wlan0/address", "02:00:00:00:00:0b\n");
  put_file(from.net / "eth9/address", "02:00:00:00:00:0c\n");
  // Both wlan0 and eth9 have a default route. wlan0 is listed first, but eth9 has the lower
  // metric, 100 against 600, and wins.
  put_file(from.route,
           "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
           "eth9\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
           "wlan0\t00000000\t010200C0\t0003\t0\t0\t600\t00000000\n"
           "eth9\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\n");
  EXPECT_EQ(hwid::primary_interface(from), "eth9");
  put_file(from.route, "Iface\tDestination\n");
  EXPECT_EQ(hwid::primary_interface(from), "aaa0");
  put_file(from.machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(hwid::fingerprint_text(from), "|02000000000a|3D1219C7C4C5404AAA1F6D2A48ADFDA4");
}

// This machine's fingerprint equals the shell's reading of the same two files.
TEST(Fingerprint, MatchesTheShellPipeline) {
  hwid::Sources real;
  const std::string iface = hwid::primary_interface(real);
  const std::string mac_file =
      iface.empty() ? std::string("/dev/null") : "/sys/class/net/" + iface + "/address";
  // The shell's $(...) drops each file's trailing newline and printf adds none, so exactly
  // "|mac|id" is hashed.
  const std::string want = sha256sum("printf '|%s|%s' \"$(tr -d : <" + mac_file +
                                     ")\" \"$(tr a-f A-F </etc/machine-id)\"");
  ASSERT_EQ(want.size(), 64u);
  EXPECT_EQ(hwid::hardware_hash(), want);
  // Equal addresses show that both calls return one stored object.
  EXPECT_EQ(&hwid::hardware_hash(), &hwid::hardware_hash());

  TempDir none;
  hwid::Sources hidden{none.path() / "route", none.path() / "net", none.path() / "machine-id"};
  // Without files both fields are empty, but the two separators are still hashed.
  EXPECT_EQ(hwid::hash_of(hidden), sha256sum("printf '||'"));
}

}  // namespace
