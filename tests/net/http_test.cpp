/*
 * Checks the HTTP client and the rules that decide where it may connect. The first tests call the
 * address, redirect and host checks directly; FetchGuarded then runs a local server in a second
 * thread and fetches from it through guarded_get, which asks a callback about each hop's host,
 * port and number. A host check answers with an error, with an empty string when no pin is needed,
 * or with a pin "host:port:address" that the client connects to without resolving the name again.
 * The loopback switch is an environment variable seen by the whole process, so tests that set it
 * clear it again.
 */
#include "src/net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using llm::AddressKind;

TEST(FetchAddress, ClassifiesEveryKindOfAddress) {
  struct Case {
    const char* literal;
    AddressKind kind;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressKind::Loopback},
      {"127.255.255.254", AddressKind::Loopback},
      {"::1", AddressKind::Loopback},
      {"::ffff:127.0.0.1", AddressKind::Loopback},
      {"64:ff9b::7f00:1", AddressKind::Loopback},
      {"::127.0.0.2", AddressKind::Loopback},
      {"169.254.169.254", AddressKind::LinkLocal},
      {"169.254.0.1", AddressKind::LinkLocal},
      {"fe80::1", AddressKind::LinkLocal},
      {"febf:ffff::1", AddressKind::LinkLocal},
      {"::ffff:169.254.1.1", AddressKind::LinkLocal},
      {"0.0.0.0", AddressKind::Unspecified},
      {"0.1.2.3", AddressKind::Unspecified},
      {"::", AddressKind::Unspecified},
      {"::ffff:0.0.0.0", AddressKind::Unspecified},
      {"224.0.0.1", AddressKind::Multicast},
      {"255.255.255.255", AddressKind::Multicast},
      {"ff02::1", AddressKind::Multicast},
      {"8.8.8.8", AddressKind::Public},
      {"126.255.255.255", AddressKind::Public},
      {"128.0.0.1", AddressKind::Public},
      {"169.253.255.255", AddressKind::Public},
      {"10.0.0.1", AddressKind::Public},
      {"192.168.1.10", AddressKind::Public},
      {"172.16.0.1", AddressKind::Public},
      {"::ffff:8.8.8.8", AddressKind::Public},
      {"2001:db8::1", AddressKind::Public},
      {"fec0::1", AddressKind::Public},
      {"fc00::1", AddressKind::Public},
  };
  for (const Case& c : cases) {
    auto kind = llm::classify_address(c.literal);
    ASSERT_TRUE(kind.has_value()) << c.literal;
    EXPECT_EQ(*kind, c.kind) << c.literal;
  }
  // Only bare literals are classed. A name gives no value, and neither does a bracketed address,
  // so the brackets of a URL host must come off first.
  EXPECT_FALSE(llm::classify_address("localhost").has_value());
  EXPECT_FALSE(llm::classify_address("[::1]").has_value());
}

TEST(FetchRedirect, RefusesDowngradeAndForeignSchemes) {
  struct Case {
    const char* from;
    const char* to;
    const char* error;  // nullptr: allowed
  };
  // Moving up from http to https is allowed. The way back is refused even for the same host and
  // path, since the rest of the exchange would then travel unencrypted.
  const Case cases[] = {
      {"http://a.example/x", "https://b.example/y", nullptr},
      {"https://a.example/x", "https://b.example/y", nullptr},
      {"http://a.example/x", "http://b.example/y", nullptr},
      {"https://a.example/x", "http://a.example/x", "redirect from https to http refused"},
      {"http://a.example/x", "ftp://a.example/x", "redirect to ftp refused"},
      {"https://a.example/x", "file:///etc/passwd", "redirect to file refused"},
  };
  for (const Case& c : cases) {
    auto ok = llm::redirect_allowed(c.from, c.to);
    if (!c.error) {
      // The streamed text is evaluated only when the check fails, so ok.error() is not reached
      // while ok holds a value.
      EXPECT_TRUE(ok.has_value()) << c.from << " -> " << c.to << ": " << ok.error();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.from << " -> " << c.to;
      EXPECT_EQ(ok.error(), c.error);
    }
  }
}

// The loopback switch for tests covers one port and the first hop only.
TEST(FetchHost, LoopbackSwitchCoversOnlyItsPortAndTheFirstHop) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* host;
    int port;
    int hop;
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", 8080, 0, false}, {nullptr, "localhost", 8080, 0, false},
      {nullptr, "[::1]", 8080, 0, false},     {"8080", "127.0.0.1", 8080, 0, true},
      {"8080", "[::1]", 8080, 0, true},       {"8080", "localhost", 8080, 0, true},
      {"8080", "127.0.0.1", 8080, 1, false},  {"8080", "localhost", 8080, 1, false},
      {"8080", "127.0.0.1", 8081, 0, false},  {"8080", "169.254.169.254", 8080, 0, false},
      {"8080", "0.0.0.0", 8080, 0, false},    {"1", "127.0.0.1", 8080, 0, false},
      {"8080x", "127.0.0.1", 8080, 0, false}, {"", "127.0.0.1", 8080, 0, false},
      {nullptr, "8.8.8.8", 443, 3, true},
  };
  for (const Case& c : cases) {
    // The variable is set or removed in every round, so no case sees the value of the one before.
    // This also means check_host has to read it at each call and not keep the first value.
    if (c.env)
      ::setenv("VORN_FETCH_ALLOW_LOOPBACK", c.env, 1);
    else
      ::unsetenv("VORN_FETCH_ALLOW_LOOPBACK");
    auto got = llm::check_host(c.host, c.port, c.hop);
    EXPECT_EQ(got.has_value(), c.allowed)
        << (c.env ? c.env : "unset") << " " << c.host << ":" << c.port << " hop " << c.hop
        << (got ? "" : " " + got.error());
    if (!got) {
      EXPECT_NE(got.error().find("address"), std::string::npos) << got.error();
    }
  }
  ::unsetenv("VORN_FETCH_ALLOW_LOOPBACK");
}

TEST(FetchHost, PinsNamesToTheCheckedAddresses) {
  ::setenv("VORN_FETCH_ALLOW_LOOPBACK", "9000", 1);
  // A name has to be resolved for the check, and the addresses found go into the pin. If the
  // client looked the name up again, it could get an address that was never checked.
  auto pin = llm::check_host("localhost", 9000, 0);
  ::unsetenv("VORN_FETCH_ALLOW_LOOPBACK");
  ASSERT_TRUE(pin.has_value()) << pin.error();
  EXPECT_TRUE(pin->starts_with("localhost:9000:")) << *pin;
  EXPECT_NE(pin->find("127.0.0.1"), std::string::npos) << *pin;
  // Numeric hosts are not resolved by the client, so they need no pin.
  EXPECT_EQ(llm::check_host("8.8.8.8", 80, 0).value_or("x"), "");
  // The .invalid domain is reserved for names that do not exist, so the lookup must fail even on a
  // machine with a network.
  auto unknown = llm::check_host("no-such-host.invalid", 80, 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Could not resolve host: no-such-host.invalid");
}

// The machine's own non-loopback interface addresses as literals, the IPv4 ones also in their
// IPv4-mapped IPv6 form.
std::vector<std::string> own_literals() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list stays empty, and the test that uses it is skipped.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null pointer here.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf,
                  sizeof buf);
      // Loopback addresses have a refusal of their own and can be opened by the switch, so they
      // would not give the "own address" text the test expects.
      if (std::string(buf).starts_with("127.")) continue;
      out.push_back(buf);
      // The mapped form names the same interface, so a check that compares only the plain IPv4
      // text would miss it.
      out.push_back(std::string("::ffff:") + buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      // These two kinds are refused by their class, whether or not they belong to this machine.
      if (IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
      // An IPv6 host is written in brackets in a URL, and check_host takes it in that form.
      out.push_back(std::string("[") + buf + "]");
    }
  }
  ::freeifaddrs(list);
  return out;
}

TEST(FetchHost, RefusesTheMachinesOwnAddressesOnEveryHop) {
  const std::vector<std::string> own = own_literals();
  if (own.empty()) GTEST_SKIP() << "no interface address besides loopback";
  ::setenv("VORN_FETCH_ALLOW_LOOPBACK", "8080", 1);  // the switch covers loopback only
  // Hop 0 on port 8080 is exactly what the switch opens for loopback, so that round shows it does
  // not open the machine's other addresses. Hop 1 covers arrival by redirect.
  for (const std::string& host : own)
    for (int hop : {0, 1}) {
      auto got = llm::check_host(host, 8080, hop);
      ASSERT_FALSE(got.has_value()) << host << " hop " << hop;
      EXPECT_TRUE(got.error().starts_with("refused to connect to ")) << got.error();
      EXPECT_TRUE(got.error().ends_with(": own address")) << got.error();
    }
  ::unsetenv("VORN_FETCH_ALLOW_LOOPBACK");
  // Private ranges of other machines stay reachable.
  for (const char* other : {"10.255.255.254", "172.31.255.254", "192.168.255.254", "[fd12::7]"}) {
    // One of these may happen to be this machine's own address, and then a refusal would be right.
    if (std::find(own.begin(), own.end(), other) != own.end()) continue;
    // An empty string means allowed without a pin. A refusal turns into "refused", which fails the
    // comparison.
    EXPECT_EQ(llm::check_host(other, 80, 1).value_or("refused"), "") << other;
  }
}

TEST(FetchClient, OneSharedClientWithTheProgramUserAgent) {
  std::vector<const llm::Client*> seen(8);
  std::vector<std::thread> threads;
  // Any of the eight threads may be the first to ask, so the setup of the client must happen once
  // even under a race. Each thread writes only its own slot and the vector does not grow
  // meanwhile, so no lock is needed, and join makes the writes visible here.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &llm::general_client_init(); });
  for (auto& t : threads) t.join();
  for (auto* c : seen) EXPECT_EQ(c, seen.front());
  EXPECT_EQ(seen.front()->user_agent(), "Vorn-Rozirari/0.9.296 (Linux; +https://mavrel.app)");
}

// A local server, reached through a check that allows loopback on every hop.
class FetchGuarded : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each step redirects to the number below it, so /hop/10 takes ten redirects and eleven
    // requests before it answers "done".
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("done", "Text/Plain; charset=utf-8");
        return;
      }
      res.status = 302;
      // Relative, so the client must read it against the address it came from.
      res.set_header("Location", std::to_string(left - 1));
    });
    server_.Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("Accept"),
                      "text/plain");
    });
    server_.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "image/png");
    });
    server_.Get("/announce", [this](const httplib::Request&, httplib::Response& res) {
      // The full length is stated in the head, while the body is made in blocks of 64 KiB as it is
      // sent. provided_ therefore tells how far the server got before the client ended the
      // transfer.
      res.set_content_provider(50'000'000, "image/png",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 ++provided_;
                                 std::string block(1 << 16, 'x');
                                 return sink.write(block.data(), block.size());
                               });
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(5000, 'x'), "text/html");
    });
    // Binding comes before the thread starts, because url() needs the port the system picked.
    // SetUp then waits until the server runs, so that no test sends a request too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // stop makes listen_after_bind return. Joining first would wait forever.
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The default cap of 1000 bytes is the limit that /bytes/1000 and /bytes/1001 lie on either side
  // of.
  std::expected<llm::Response, std::string> get(const std::string& u, std::size_t max_body = 1000) {
    llm::Request r;
    r.url = u;
    r.max_body = max_body;
    r.headers = {"Accept: image/*"};
    // The callback takes the place of check_host, which would refuse loopback from the second hop
    // on. It notes each question as "host:port#hop" and answers with an empty pin for hosts other
    // than pinned.invalid.
    return llm::guarded_get(
        llm::general_client_init(), r, [this](const std::string& host, int port, int hop) {
          hosts_.push_back(host + ":" + std::to_string(port) + "#" + std::to_string(hop));
          // A made-up name goes where the pin says: the client must not resolve it again.
          if (host == "pinned.invalid")
            return std::expected<std::string, std::string>(host + ":" + std::to_string(port) +
                                                           ":127.0.0.1");
          return std::expected<std::string, std::string>(std::string());
        });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Counted up in the server's threads and read by the test, hence atomic.
  std::atomic<int> provided_{0};
  // Not cleared between calls to get, so a test has to check the count before it fetches again.
  std::vector<std::string> hosts_;
};

TEST_F(FetchGuarded, FollowsRelativeRedirectsUpToTheLimitCheckingEachHop) {
  auto ten = get(url("/hop/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "done");
  EXPECT_EQ(ten->content_type.value_or(""), "Text/Plain; charset=utf-8");
  // Ten redirects mean eleven checked hosts, numbered 0 to 10, so the last entry ends in "#10".
  ASSERT_EQ(hosts_.size(), 11u);
  EXPECT_EQ(hosts_.back(), "127.0.0.1:" + std::to_string(port_) + "#10");

  // The eleventh redirect goes over the limit and makes the whole fetch an error; the last
  // redirect answer is not returned.
  auto eleven = get(url("/hop/11"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), "Maximum (10) redirects followed");
}

TEST_F(FetchGuarded, SendsTheUserAgentAndTheCallersHeaders) {
  auto got = get(url("/ua"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->body, "Vorn-Rozirari/0.9.296 (Linux; +https://mavrel.app)|image/*");
}

TEST_F(FetchGuarded, ConnectsToThePinnedAddressWithoutResolvingAgain) {
  // No lookup can find this name, so an answer shows that the connection went to the address in
  // the pin.
  auto got = get("http://pinned.invalid:" + std::to_string(port_) + "/hop/0");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->body, "done");
}

TEST_F(FetchGuarded, BodyCapCountsBytesAndStatedLength) {
  struct Case {
    std::string path;
    bool too_big;
  };
  // The cap is inclusive: exactly 1000 bytes pass and one more sets too_big. An empty body is an
  // ordinary answer.
  const Case cases[] = {{"/bytes/1000", false}, {"/bytes/1001", true}, {"/bytes/0", false}};
  for (const Case& c : cases) {
    auto got = get(url(c.path));
    // A body over the cap is still a successful answer with a flag, so callers have to look at
    // too_big before they use the body.
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
    EXPECT_EQ(got->too_big, c.too_big) << c.path;
    EXPECT_FALSE(got->body_error.has_value()) << c.path;
    if (!c.too_big) {
      // substr(7) drops "/bytes/" and leaves the number of bytes asked for.
      EXPECT_EQ(got->body.size(), std::stoul(c.path.substr(7)));
    }
  }
  // 40 << 20 is 41,943,040 bytes, less than the 50,000,000 the server states, so the length in the
  // head is enough to refuse and no body is kept.
  auto announced = get(url("/announce"), 40u << 20);
  ASSERT_TRUE(announced.has_value()) << announced.error();
  EXPECT_TRUE(announced->too_big);
  EXPECT_EQ(announced->content_length.value_or(0), 50'000'000u);
  EXPECT_TRUE(announced->body.empty());
  // Refused at the head: far less than the 40 MiB a reading client would take first.
  EXPECT_LT(provided_.load(), 320);
}

TEST_F(FetchGuarded, ErrorAnswersKeepTheirStatusAndFailuresAreTexts) {
  auto missing = get(url("/missing"));
  // A 404 is an answer with a value; only a fetch that got no answer ends in an error.
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(missing->status, 404);

  server_.stop();
  thread_.join();
  // TearDown joins thread_ again, and joining a thread that is not joinable throws, so an empty
  // one takes its place.
  thread_ = std::thread([] {});
  auto down = get(url("/hop/0"));
  ASSERT_FALSE(down.has_value());
  EXPECT_NE(down.error().find("127.0.0.1"), std::string::npos) << down.error();
}

TEST_F(FetchGuarded, StreamedBodiesGoToTheSinkAndAHeadCanEndTheTransfer) {
  struct Case {
    std::string path;
    bool take_body;  // what on_head answers
    std::uint64_t pieces_total;
  };
  // The body of an error answer goes to the sink as well, so /missing delivers its 5000 bytes. For
  // /announce on_head says no, and no piece may arrive.
  const Case cases[] = {{"/bytes/300000", true, 300000},
                        {"/bytes/0", true, 0},
                        {"/announce", false, 0},
                        {"/missing", true, 5000}};
  for (const Case& c : cases) {
    // The cases share one server, so the count must start again for each.
    provided_ = 0;
    llm::Request r;
    r.url = url(c.path);
    r.max_body = 10;  // a streamed body is the sink's to bound
    std::optional<long> head_status;
    std::uint64_t got = 0;
    r.on_head = [&](const llm::Response& head) {
      head_status = head.status;
      return c.take_body;
    };
    r.on_chunk = [&](std::string_view piece) {
      got += piece.size();
      return true;
    };
    // send is called directly, not through guarded_get, so no host check runs and loopback is
    // reached without the switch.
    auto answer = llm::general_client_init().send(r);
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
    // head_status is still empty if on_head was never called, and the comparison then fails too.
    EXPECT_EQ(head_status, answer->status) << c.path;
    EXPECT_EQ(got, c.pieces_total) << c.path;
    EXPECT_TRUE(answer->body.empty()) << c.path;
    // Ending the transfer from on_head is the caller's choice, so it must not show up as a broken
    // body.
    EXPECT_FALSE(answer->body_error.has_value()) << c.path;
    EXPECT_FALSE(answer->too_big) << c.path;
    if (!c.take_body) {
      // 320 blocks of 64 KiB are 20 MiB, well under the 50 MB announced. The bound is loose
      // because the server may hand blocks to socket buffers before it notices that the client has
      // gone.
      EXPECT_LT(provided_.load(), 320) << c.path;
    }
  }
}

}  // namespace

namespace {

TEST(BodyText, DecodesByTheCharsetItsTypeNames) {
  const std::string cp1251 = "\xEC\xEE\xE4\xE5\xEB\xFC";  // "модель"
  // The charset parameter is found in any letter case, with or without quotes, and after other
  // parameters. A lone C3 begins a two-byte UTF-8 character that never ends, so it becomes one
  // replacement. The literals around FF are split because a hex escape takes in every hex digit
  // that follows, and "b" is one.
  const struct {
    std::optional<std::string> type;
    std::string body;
    std::string text;
  } cases[] = {
      {std::nullopt, "plain", "plain"},
      {"application/json", "\xD1\x91", "ё"},
      {"text/plain; charset=windows-1251", cp1251, "модель"},
      {"text/plain;Charset=\"CP1251\"; q=1", cp1251, "модель"},
      {"text/plain; format=flowed; charset=koi8-r", "\xC1", "а"},
      // Unknown or absent: UTF-8, what does not decode replaced.
      {"text/plain; charset=x-nothing",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"text/plain; charset=utf-8", "\xC3", "\xEF\xBF\xBD"},
      // A byte the charset has no character for is one replacement, and decoding goes on.
      {"text/plain; charset=us-ascii", "a\x80z", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    llm::Response r;
    r.content_type = c.type;
    r.body = c.body;
    EXPECT_EQ(llm::body_text(r), c.text) << c.type.value_or("(none)");
  }
  // A missing charset and an empty one give the same empty string, so a caller cannot tell them
  // apart.
  EXPECT_EQ(llm::charset_of("text/html"), "");
  EXPECT_EQ(llm::charset_of("text/html; charset="), "");
}

}  // namespace
