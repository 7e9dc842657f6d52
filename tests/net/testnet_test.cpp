#include "src/net/testnet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TestNet, ReadsEveryKey) {
  auto got = net::parse_test_net(R"({"server_host":"api.test","server_port":8443,
    "fixed_ip":"127.0.0.2","resolve":["api.test:8443:127.0.0.1","[v6.test]:443:[::1],127.0.0.3",
    "g.test:9000:127.0.0.1"],
    "ca_file":"/tmp/ca.pem","google_base":"https://g.test:9000/x","catalogue":"/tmp/cat.json",
    "time_scale":50})");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->server_host, "api.test");
  EXPECT_EQ(got->server_port, 8443);
  EXPECT_EQ(got->fixed_ip, "127.0.0.2");
  ASSERT_EQ(got->resolve.size(), 3u);
  EXPECT_EQ(got->resolve[1], "[v6.test]:443:[::1],127.0.0.3");
  EXPECT_EQ(got->ca_file, "/tmp/ca.pem");
  EXPECT_EQ(got->google_base, "https://g.test:9000/x");
  EXPECT_EQ(got->catalogue, "/tmp/cat.json");
  EXPECT_EQ(got->time_scale, 50.0);
  EXPECT_EQ(net::test_net_addresses(*got, "API.test", 8443),
            (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(net::test_net_addresses(*got, "[v6.test]", 443),
            (std::vector<std::string>{"[::1]", "127.0.0.3"}));
  EXPECT_TRUE(net::test_net_addresses(*got, "api.test", 443).empty());
}

TEST(TestNet, DefaultsWhenKeysAreMissing) {
  auto got = net::parse_test_net("{}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->server_host, "");
  EXPECT_EQ(got->server_port, 0);
  EXPECT_EQ(got->time_scale, 1.0);
  EXPECT_TRUE(got->resolve.empty());
}

// Anything that could send the program to another machine refuses the whole setting.
TEST(TestNet, RefusesWhatLeavesTheMachineOrIsMalformed) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"resolve":["a.test:443:10.0.0.1"]})", "\"10.0.0.1\" is not a loopback address"},
      {R"({"resolve":["a.test:443:127.0.0.1,8.8.8.8"]})", "\"8.8.8.8\" is not a loopback"},
      {R"({"resolve":["a.test:443:[fe80::1]"]})", "is not a loopback address"},
      {R"({"resolve":["a.test:443:example.com"]})", "is not a loopback address"},
      {R"({"resolve":["+a.test:443:127.0.0.1"]})", "only plain entries"},
      {R"({"resolve":["-a.test:443"]})", "only plain entries"},
      {R"({"resolve":["a.test:0:127.0.0.1"]})", "bad port"},
      {R"({"resolve":["a.test:443:"]})", "is not a loopback address"},
      {R"({"resolve":"a.test:443:127.0.0.1"})", "resolve must be a list of strings"},
      {R"({"fixed_ip":"192.0.2.1"})", "fixed_ip \"192.0.2.1\" is not a loopback address"},
      {R"({"fixed_ip":"api.test"})", "is not a loopback address"},
      {R"({"server_host":"api.example.com"})", "neither a loopback address nor mapped"},
      {R"({"server_host":"8.8.4.4"})", "neither a loopback address nor mapped"},
      {R"({"google_base":"https://oauth.example.com"})", "google_base host"},
      {R"({"google_base":"https://user@127.0.0.1/"})", "google_base must be an http"},
      {R"({"google_base":"ftp://127.0.0.1/"})", "google_base must be an http"},
      {R"({"server_port":70000})", "server_port must be an integer"},
      {R"({"server_port":"443"})", "server_port must be an integer"},
      {R"({"time_scale":0})", "time_scale must be a number above 0"},
      {R"({"time_scale":-2})", "time_scale must be a number above 0"},
      {R"({"ca_file":5})", "ca_file must be a string"},
      {R"({"verify":false})", "unknown key verify"},
      {R"({"ca_file":"/a","ca_file":"/b"})", "not a JSON object"},
      {"[]", "not a JSON object"},
      {"not json", "not a JSON object"},
  };
  for (const Case& c : cases) {
    auto got = net::parse_test_net(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.text << " -> " << got.error();
  }
}

TEST(TestNet, LoopbackNamesAndMappedNamesAreAccepted) {
  for (const char* text : {
           R"({"server_host":"localhost","google_base":"http://oauth.localhost:9/"})",
           R"({"server_host":"127.0.0.1","google_base":"https://[::1]:9/"})",
           R"({"server_host":"API.test","resolve":["api.test:9443:127.0.0.1"],
               "google_base":"https://api.test"})",
           R"({"fixed_ip":"::1"})",
       }) {
    auto got = net::parse_test_net(text);
    EXPECT_TRUE(got.has_value()) << text << " -> " << got.error();
  }
}

TEST(TestNet, TimeScaleDividesLongWaits) {
  using std::chrono::milliseconds;
  net::TestNet fast;
  fast.time_scale = 50;
  net::TestNet slow;
  slow.time_scale = 0.5;
  EXPECT_EQ(net::scaled_wait(nullptr, milliseconds(10000)), milliseconds(10000));
  EXPECT_EQ(net::scaled_wait(&fast, milliseconds(10000)), milliseconds(200));
  EXPECT_EQ(net::scaled_wait(&fast, milliseconds(10)), milliseconds(1));  // never zero
  EXPECT_EQ(net::scaled_wait(&fast, milliseconds(0)), milliseconds(0));
  EXPECT_EQ(net::scaled_wait(&slow, milliseconds(1500)), milliseconds(3000));
  EXPECT_EQ(net::scaled_wait(&slow, milliseconds::max()), milliseconds::max());
}

}  // namespace
