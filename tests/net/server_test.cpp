#include "src/net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/core/httpstatus.h"
#include "src/net/clock.h"

namespace {

using net::Entry;

std::atomic<std::int64_t> g_fake_ns{1'000'000'000'000};

std::chrono::nanoseconds fake_now() {
  return std::chrono::nanoseconds(g_fake_ns.load());
}

void advance(double seconds) {
  g_fake_ns += static_cast<std::int64_t>(seconds * 1e9);
}

struct FakeClock {
  FakeClock() : previous(net::set_wait_clock(&fake_now)) {}
  ~FakeClock() { net::set_wait_clock(previous); }
  net::WaitClock previous;
};

TEST(NetCooldown, GrowsFromTenToOneHundredEightySeconds) {
  FakeClock clock;
  const std::string host = "cool-seq.test";
  const std::uint64_t want[] = {10, 20, 40, 80, 160, 180, 180};
  for (std::uint64_t length : want) {
    net::note_fail(host);
    EXPECT_EQ(net::cooldown_left(host), length);
    advance(static_cast<double>(length) - 0.4);
    EXPECT_EQ(net::cooldown_left(host), 0u) << "the last fraction of a second is no cooldown";
    advance(0.4);
  }
  net::note_ok(host);
  net::note_fail(host);
  EXPECT_EQ(net::cooldown_left(host), 10u) << "an answer starts the sequence again";
  EXPECT_EQ(net::cooldown_left("never-failed.test"), 0u);
}

TEST(NetCooldown, RoundsTheSecondsLeftDown) {
  FakeClock clock;
  const std::string host = "cool-round.test";
  for (int i = 0; i < 3; ++i) net::note_fail(host);  // the third cooldown is 40 s
  advance(0.4);
  EXPECT_EQ(net::cooldown_left(host), 39u);
  advance(39.2);
  EXPECT_EQ(net::cooldown_left(host), 0u);
}

TEST(NetCooldown, TwoFailuresTogetherAdvanceItTwice) {
  FakeClock clock;
  const std::string host = "cool-two.test";
  std::thread a([&] { net::note_fail(host); });
  std::thread b([&] { net::note_fail(host); });
  a.join();
  b.join();
  EXPECT_EQ(net::cooldown_left(host), 20u);
}

TEST(NetEntries, TheLastGoodEntryGoesFirst) {
  net::forget_last_good();
  EXPECT_EQ(net::entries(), (std::vector<Entry>{Entry::Dns, Entry::Pinned}));
  net::note_good(Entry::Pinned);
  EXPECT_EQ(net::entries(), (std::vector<Entry>{Entry::Pinned, Entry::Dns}));
  net::note_good(Entry::Dns);
  EXPECT_EQ(net::entries(), (std::vector<Entry>{Entry::Dns, Entry::Pinned}));
  // The spare name has no base: never listed, also not when it were the last good one.
  net::note_good(Entry::Spare);
  EXPECT_EQ(net::entries(), (std::vector<Entry>{Entry::Dns, Entry::Pinned}));
  net::forget_last_good();
}

TEST(NetClassify, ResultKindFirstThenText) {
  using llm::FailKind;
  struct Case {
    FailKind kind;
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {FailKind::Timeout, "SSL connection timeout", "net:timeout"},
      {FailKind::Cert, "anything", "net:cert"},
      {FailKind::Resolve, "Could not resolve host: x.invalid", "net:dns"},
      {FailKind::Tls, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", "net:tls"},
      {FailKind::Connect, "Failed to connect to 127.0.0.1 port 9: Connection refused",
       "net:connect"},
      {FailKind::Other, "server certificate verification failed", "net:cert"},
      {FailKind::Other, "Сертификат отозван", "net:cert"},
      {FailKind::Other, "peer is NOT TRUSTED", "net:cert"},
      {FailKind::Other, "hostname mismatch", "net:cert"},
      {FailKind::Other, "dns error: failed to lookup address", "net:dns"},
      {FailKind::Other, "TLS alert", "net:tls"},
      {FailKind::Other, "Recv failure: Connection reset by peer", "net:connect"},
      {FailKind::Other, "Network is unreachable", "net:connect"},
      {FailKind::Other, "Empty reply from server", "net:other"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(net::classify(llm::Failure{c.text, c.kind}), c.code) << c.text;
}

TEST(NetShortUrl, KeepsSchemeHostAndPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://bob:pw@api.example:8443/v1/fb/inbox?since=x#f", "https://api.example/v1/fb/inbox"},
      {"https://api.example", "https://api.example"},
      {"http://[::1]:8080/a?b", "http://[::1]/a"},
      {"https://a@b@h.example/p@q", "https://h.example/p@q"},
  };
  for (const Case& c : cases) EXPECT_EQ(net::short_url(c.in), c.want) << c.in;
}

TEST(NetClients, EachUrlGetsItsClient) {
  net::forget_last_good();
  const llm::Client& local = net::local_client();
  const llm::Client& general = net::general_client();
  struct Case {
    const char* url;
    const llm::Client* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", &local},
      {"http://LOCALHOST:11434", &local},
      {"http://someone@[::1]:9000/x", &local},
      {"http://0.0.0.0:8080", &local},
      {"  http://a.localhost:5000", &local},
      {"http://127.255.255.254:1/", &local},
      {"http://localhost.localdomain/", &general},
      {"http://127.1/", &general},
      {"http://127.0.0.1.example/", &general},
      {"http://192.168.1.5:8080", &general},
      {"https://api.mavrel.app/v1/x", &general},
      // Only the authority names the host: not the query, the fragment or the path.
      {"https://cdn.example.com/get?u=http://localhost/x", &general},
      {"https://a.example?x=1@127.0.0.1", &general},
      {"https://a.example#@127.0.0.1", &general},
      {"https://a.example/p/http://127.0.0.1/", &general},
  };
  for (const Case& c : cases) EXPECT_EQ(&llm::client_for(c.url), c.want) << c.url;
  net::note_good(Entry::Pinned);
  EXPECT_EQ(&llm::client_for("https://api.mavrel.app/v1/x"), &net::pinned_client());
  EXPECT_EQ(&llm::client_for("https://API.MAVREL.APP/v1/x"), &general);
  EXPECT_EQ(&llm::client_for("https://other.example/?h=api.mavrel.app"), &general);
  EXPECT_EQ(&llm::client_for("https://api.mavrel.app.other.example/"), &general);
  net::forget_last_good();
}

TEST(NetClients, SettingsOfTheThreeClients) {
  const llm::ClientSettings& g = net::general_client().settings();
  EXPECT_EQ(g.user_agent, "Vorn-Rozirari/0.9.296 (Linux; +https://mavrel.app)");
  EXPECT_EQ(g.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(g.timeout, std::chrono::seconds(60));
  EXPECT_EQ(g.keepalive, std::chrono::seconds(60));
  EXPECT_EQ(g.idle_max, std::chrono::seconds(90));
  EXPECT_EQ(g.proxies, llm::Proxies::System);
  EXPECT_TRUE(g.pins.empty());

  const llm::ClientSettings& p = net::pinned_client().settings();
  EXPECT_EQ(p.proxies, llm::Proxies::None);
  EXPECT_EQ(p.pins, std::vector<std::string>{"api.mavrel.app:443:203.0.113.40"});
  EXPECT_EQ(p.user_agent, g.user_agent);

  const llm::ClientSettings& l = net::local_client().settings();
  EXPECT_EQ(l.proxies, llm::Proxies::None);
  EXPECT_TRUE(l.user_agent.empty());
  EXPECT_EQ(l.timeout.count(), 0);
  EXPECT_EQ(l.connect_timeout.count(), 0);

  std::vector<const llm::Client*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &llm::general_client_init(); });
  for (auto& t : threads) t.join();
  for (const llm::Client* c : seen) EXPECT_EQ(c, &net::general_client());
}

TEST(NetSender, ReasonPhrases) {
  struct Case {
    long status;
    const char* phrase;   // reason_phrase
    const char* generic;  // reason_or_generic
  } cases[] = {
      {200, "OK", "OK"},
      {206, "Partial Content", "Partial Content"},
      {413, "Content Too Large", "Content Too Large"},
      {416, "Range Not Satisfiable", "Range Not Satisfiable"},
      {500, "Internal Server Error", "Internal Server Error"},
      {299, "", "OK"},
      {499, "", "Error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(httpstatus::reason_phrase(c.status), c.phrase) << c.status;
    EXPECT_STREQ(httpstatus::reason_or_generic(c.status), c.generic) << c.status;
  }
}

}  // namespace
