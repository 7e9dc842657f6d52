#include "src/faces/bridge.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "src/faces/answers.h"
#include "src/core/jobs.h"
#include "tests/support/test_app.h"

namespace {

using lib::json;
using testing_support::TestApp;
using namespace std::chrono_literals;

// A raw client socket; reads and writes give up after a minute, so a server that neither reads
// nor closes fails the test instead of hanging it.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval guard{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the server closes; `clean` tells an orderly close from a reset or time-out.
std::string read_to_close(int fd, bool* clean = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (clean) *clean = n == 0;
    if (n < 0 && errno == EAGAIN) ADD_FAILURE() << "the server neither answered nor closed";
    return out;
  }
}

// Whether the server has closed this connection, without waiting.
bool closed_by_server(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct RawAnswer {
  int status = 0;
  std::string body;
};

// One answer with a stated length from a kept-alive connection.
RawAnswer read_answer(int fd, std::string& pending) {
  char buf[65536];
  auto fill = [&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return {};
  RawAnswer a;
  a.status = std::atoi(pending.c_str() + 9);
  std::size_t at = pending.find("Content-Length: ");
  std::size_t length = at < end ? std::stoul(pending.substr(at + 16)) : 0;
  while (pending.size() < end + 4 + length)
    if (!fill()) return {};
  a.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  return a;
}

std::string call_head(const std::string& name, const std::string& token, std::uint64_t length,
                      const std::string& type, const std::string& extra = "") {
  std::string h = "POST /ipc/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) h += "x-vorn-ipc-token: " + token + "\r\n";
  return h + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         extra + "\r\n";
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start_bridge({}); }
  void start_bridge(shell::BridgeLimits limits) {
    if (bridge) bridge->stop();
    bridge = std::make_unique<shell::Bridge>(
        app.shell(),
        [](const std::string& path) {
          std::optional<shell::PageFile> f;
          if (path == "/") f = shell::PageFile{"text/html", "<html></html>", {}};
          return f;
        },
        limits);
    ASSERT_TRUE(bridge->start(0));
    app.app().add_local_origin(bridge->origin());
  }
  void TearDown() override { bridge->stop(); }

  httplib::Headers auth() const { return {{"x-vorn-ipc-token", bridge->token()}}; }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", bridge->port());
    // Generous: under a loaded machine a thousand client threads can take long to all be sent,
    // and the first of them waits for the last before any answer exists.
    c->set_connection_timeout(300, 0);
    c->set_read_timeout(300, 0);
    c->set_write_timeout(300, 0);
    return c;
  }

  testing_support::DataHome home;
  TestApp app;
  std::unique_ptr<shell::Bridge> bridge;
};

// The bridge listens before the face's loop runs, so a quick client's call can be queued before
// the program is set up; it must still run after the set-up.
TEST(HeadlessFace, CallsTakenBeforeTheLoopRunAfterTheSetUp) {
  shell::HeadlessShell sh;
  std::vector<std::string> order;
  sh.set_call_handler([&](shell::CallRequest&& request) {
    order.push_back(request.name);
    request.responder.respond(shell::Reply::value_of(nullptr));
    sh.request_exit(0);
  });
  shell::CallRequest early;
  early.name = "early_call";
  early.responder = shell::Responder([](shell::Reply) {});
  sh.dispatch(std::move(early));
  EXPECT_EQ(sh.run([&] { order.push_back("set-up"); }), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"set-up", "early_call"}));
}

// Calls handed over from many threads at once, each thread pausing at random between its calls so
// that calls come both while the loop is taking calls and while it sleeps (without a watch for the
// next call it goes to sleep after every run of them): every one is taken once, and each thread's
// calls in the order it handed them over.
class ConcurrentCalls : public ::testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(ConcurrentCalls, AreEachTakenOnceInOrder) {
  constexpr int kThreads = 25, kEach = 40;
  shell::HeadlessShell sh(GetParam());
  std::vector<std::vector<int>> seen(kThreads);  // main thread only
  sh.set_call_handler([&](shell::CallRequest&& request) {
    const auto at = request.name.find(':');
    seen[std::stoi(request.name.substr(0, at))].push_back(std::stoi(request.name.substr(at + 1)));
    request.responder.respond(shell::Reply::value_of(nullptr));
  });
  std::thread loop([&] { sh.run(nullptr); });
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0, dropped = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kEach; ++i) {
        shell::CallRequest call;
        call.name = std::to_string(t) + ":" + std::to_string(i);
        call.responder = shell::Responder([&](shell::Reply r) {
          std::lock_guard lock(mu);
          (r.ok ? answered : dropped) += 1;
          cv.notify_all();
        });
        sh.dispatch(std::move(call));
        // Past the loop's watch for the next call now and then, so that it falls asleep between.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
      }
    });
  for (auto& s : senders) s.join();
  {
    std::unique_lock lock(mu);
    // A lost wake leaves calls unanswered for good; the bound only keeps such a fault from
    // hanging the run.
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return answered + dropped == kThreads * kEach; }));
    EXPECT_EQ(answered, kThreads * kEach);
  }
  sh.request_exit(0);
  loop.join();
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> want(kEach);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(seen[t], want) << "thread " << t;
  }
}
INSTANTIATE_TEST_SUITE_P(HeadlessFace, ConcurrentCalls,
                         ::testing::Values(std::chrono::microseconds{0},
                                           shell::HeadlessShell::CALL_WATCH));

// Calls that follow one another without a pause keep the loop taking calls (here it would look
// for the next one for a minute), yet the loop's other work (a task handed to it) still gets its
// turn while they go on.
TEST(HeadlessFace, TasksRunBetweenCallsThatNeverPause) {
  shell::HeadlessShell sh(std::chrono::minutes(1));
  sh.set_call_handler([](shell::CallRequest&& request) {
    request.responder.respond(shell::Reply::value_of(nullptr));
  });
  std::thread loop([&] { sh.run(nullptr); });
  std::atomic<bool> task_ran{false};
  constexpr int kMost = 1'000'000;
  int sent = 0;
  for (; sent < kMost && !task_ran.load(); ++sent) {
    std::atomic<bool> answered{false};
    shell::CallRequest call;
    call.name = "busy";
    call.responder = shell::Responder([&](shell::Reply) {
      answered.store(true);
      answered.notify_one();
    });
    sh.dispatch(std::move(call));
    answered.wait(false);
    if (sent == 10) sh.run_on_main([&] { task_ran.store(true); });
  }
  EXPECT_LT(sent, kMost) << "the task waited for the calls to stop";
  sh.request_exit(0);
  loop.join();
}

// A call handed over once the loop has ended is refused at once, not left unanswered.
TEST(HeadlessFace, ACallAfterTheLoopEndedIsRefused) {
  shell::HeadlessShell sh;
  sh.set_call_handler([](shell::CallRequest&& request) {
    request.responder.respond(shell::Reply::value_of(nullptr));
  });
  sh.request_exit(0);
  EXPECT_EQ(sh.run(nullptr), 0);
  std::optional<shell::Reply> got;
  shell::CallRequest late;
  late.name = "late_call";
  late.responder = shell::Responder([&](shell::Reply r) { got = std::move(r); });
  sh.dispatch(std::move(late));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
}

// The address line is printed before the loop runs: a SIGTERM then must come as an exit request,
// held until the loop takes it, not end the program unasked.
TEST(HeadlessFace, ASignalBeforeTheLoopRunsIsAnExitRequest) {
  shell::HeadlessShell sh;
  sh.catch_signals(true);
  std::vector<std::optional<int>> asked;
  sh.set_run_event_handler([&](shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::ExitRequested) asked.push_back(e.code);
  });
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(sh.run(nullptr), 0);
  EXPECT_EQ(asked, (std::vector<std::optional<int>>{std::nullopt}));
}

TEST_F(BridgeTest, EveryCallNeedsTheToken) {
  auto c = client();
  auto r = c->Post("/ipc/job_pending", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = c->Post("/ipc/job_pending", {{"x-vorn-ipc-token", "wrong"}}, "{}", "application/json");
  EXPECT_EQ(r->status, 403);
  r = c->Get("/ipc/events");
  EXPECT_EQ(r->status, 403);
  r = c->Post("/ipc/job_pending", auth(), "{}", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  EXPECT_EQ(bridge->token().size(), 32u);
}

TEST_F(BridgeTest, AnswersAndRefusals) {
  auto c = client();
  auto r = c->Post("/ipc/job_peek", auth(), R"({"key":"x"})", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "null");
  r = c->Post("/ipc/no_such_cmd", auth(), "{}", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body), "Command no_such_cmd not found");
  auto h = auth();
  h.emplace("Origin", "http://127.0.0.1:1");
  r = c->Post("/ipc/job_pending", h, "{}", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body), "Command job_pending not allowed by ACL");
  h = auth();
  h.emplace("Origin", bridge->origin());
  r = c->Post("/ipc/job_pending", h, "{}", "application/json");
  EXPECT_EQ(r->status, 200);
  r = c->Post("/ipc/upload_channel", auth(), std::string("\0\1\2", 3), "application/octet-stream");
  EXPECT_EQ(r->body, "\"raw\"");
  r = c->Post("/ipc/job_ack", auth(), "not json", "application/json");
  EXPECT_EQ(r->status, 400);
  auto page = c->Get("/");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html></html>");
  EXPECT_EQ(c->Get("/missing.js")->status, 404);
}

// Compressing answers on loopback only costs time (brotli took seconds on a tracker document).
TEST_F(BridgeTest, AnswersGoOutUncompressedWhateverTheClientAccepts) {
  auto c = client();
  c->set_decompress(false);
  auto h = auth();
  h.emplace("Accept-Encoding", "gzip, deflate, br");
  const std::string big = R"({"key":")" + std::string(1 << 20, 'x') + R"("})";
  auto r = c->Post("/ipc/job_peek", h, big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Content-Encoding"));
  auto page = c->Get("/", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->has_header("Content-Encoding"));
  EXPECT_EQ(page->body, "<html></html>");
}

// The document read asked for as plain text comes as its own bytes; without asking, and for
// answers that are no text, everything stays JSON.
TEST_F(BridgeTest, TextAnswersGoAsPlainTextWhenAskedFor) {
  const auto root = home.with_root();
  const std::string doc = R"({"tasks":[{"title":"Монтаж \"ролика\" 🎬\n"}]})";
  testing_support::put_file(root / "tracker.json", doc);
  auto c = client();
  struct Case {
    const char* name;
    const char* accept;  // none when null
    int status;
    std::string type;
    json value;  // the body as the text it is for plain text, else parsed
  };
  const std::string plain = shell::PLAIN_TEXT_TYPE;
  const Case cases[] = {
      {"read_tracker_json", "text/plain", 200, plain, doc},
      {"read_tracker_json", "application/json, text/plain;q=0.9", 200, plain, doc},
      {"read_tracker_json", nullptr, 200, "application/json", doc},
      {"read_tracker_json", "*/*", 200, "application/json", doc},
      {"read_tracker_json", "text/plain;q=0", 200, "application/json", doc},
      {"job_peek", "text/plain", 200, "application/json", nullptr},
      {"no_such_cmd", "text/plain", 400, "application/json", "Command no_such_cmd not found"},
  };
  for (const auto& k : cases) {
    auto h = auth();
    if (k.accept) h.emplace("Accept", k.accept);
    auto r = c->Post(std::string("/ipc/") + k.name, h, R"({"key":"x"})", "application/json");
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name << " " << (k.accept ? k.accept : "");
    EXPECT_EQ(r->get_header_value("Content-Type"), k.type) << k.name;
    EXPECT_EQ(k.type == plain ? json(r->body) : json::parse(r->body), k.value) << k.name;
  }
}

// A browser keeps idle connections open; the program must still end at once.
TEST_F(BridgeTest, StoppingDoesNotWaitForIdleKeptAliveConnections) {
  auto c = client();
  c->set_keep_alive(true);
  ASSERT_EQ(c->Post("/ipc/job_pending", auth(), "{}", "application/json")->status, 200);
  const auto start = std::chrono::steady_clock::now();
  bridge->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(BridgeTest, EventsStreamInEmitOrder) {
  std::string received;
  std::atomic<bool> open{false};
  std::thread reader([&] {
    auto c = client();
    c->Get("/ipc/events", auth(), [&](const char* data, size_t n) {
      received.append(data, n);
      open = true;
      return received.find("data: 49") == std::string::npos;
    });
  });
  while (!open) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 50; ++i) app.shell().emit("seq:test", i);
  reader.join();
  std::size_t at = 0;
  for (int i = 0; i < 50; ++i) {
    std::string block = "event: seq:test\ndata: " + std::to_string(i) + "\n\n";
    std::size_t hit = received.find(block, at);
    ASSERT_NE(hit, std::string::npos) << i;
    at = hit + block.size();
  }
}

TEST_F(BridgeTest, ThousandConcurrentAsyncCallsAreEachAnsweredOnce) {
  constexpr int kCalls = 1000;
  // A thousand client threads on a busy machine may take long between connecting and sending.
  shell::BridgeLimits limits;
  limits.head_deadline = std::chrono::minutes(5);
  start_bridge(limits);
  Jobs& jobs = app.app().state<Jobs>();
  jobs.set_clock(nullptr);
  std::vector<std::uint64_t> runs(kCalls);
  // Spread over keys so the cap on entries never comes into play.
  for (int i = 0; i < kCalls; ++i) runs[i] = jobs.start_on("k" + std::to_string(i), "j", "chat", "");
  std::vector<std::string> answers(kCalls);
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.emplace_back([&, i] {
      auto c = client();
      ++sent;
      auto r = c->Post("/ipc/job_claim", auth(), json{{"key", "k" + std::to_string(i)}}.dump(),
                       "application/json");
      if (r && r->status == 200) answers[i] = r->body;
      else answers[i] = r ? "status " + std::to_string(r->status) + " " + r->body : "error " + httplib::to_string(r.error());
    });
  }
  // Concurrency is shown only when the server holds every claim before any answer exists.
  while (jobs.claims_waiting() < static_cast<std::size_t>(kCalls)) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sent, kCalls);
  for (int i = 0; i < kCalls; ++i) jobs.finish_run("k" + std::to_string(i), runs[i], {true, i});
  for (auto& t : clients) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], std::to_string(i)) << i;
  EXPECT_TRUE(jobs.list().empty());
  EXPECT_EQ(jobs.claims_waiting(), 0u);
}

// A head past its limits is refused without being read further: the connection ends while
// the sender still has most of its bytes to send.
TEST_F(BridgeTest, OversizedHeadsEndTheConnection) {
  struct Case {
    const char* what;
    std::string start;
    std::string filler;
  };
  const std::vector<Case> cases{
      {"request line", "GET /", std::string(65536, 'a')},
      {"one header line", "GET / HTTP/1.1\r\nX-Long: ", std::string(65536, 'a')},
      {"many header lines", "GET / HTTP/1.1\r\n", [] {
         std::string s;
         while (s.size() < 65536) s += "X-A: " + std::string(100, 'a') + "\r\n";
         return s;
       }()},
  };
  constexpr std::size_t kWouldSend = 256u << 20;
  for (const auto& c : cases) {
    int fd = connect_to(bridge->port());
    std::size_t sent = 0;
    bool open = send_all(fd, c.start);
    while (open && sent < kWouldSend) {
      open = send_all(fd, c.filler);
      if (open) sent += c.filler.size();
    }
    EXPECT_LT(sent, kWouldSend) << c.what << ": the server kept reading";
    std::string answer = read_to_close(fd);
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 414") || answer.starts_with("HTTP/1.1 431"))
          << c.what << ": " << answer.substr(0, 40);
    }
    ::close(fd);
  }
  EXPECT_EQ(client()->Post("/ipc/job_pending", auth(), "{}", "application/json")->status, 200);
}

// Only the head is sent, with a length that would take long to arrive: the answer and the
// close come without any of the body, so none was waited for.
TEST_F(BridgeTest, BodiesAreReadOnlyFromTokenHoldersAndWithinTheirCap) {
  struct Case {
    const char* what;
    std::string head;
    const char* status;
  };
  const std::uint64_t gib = 1ull << 30;
  const std::vector<Case> cases{
      {"no token", call_head("job_pending", "", gib, "application/json"), "HTTP/1.1 403"},
      {"wrong token", call_head("job_pending", std::string(32, '0'), gib, "application/json"),
       "HTTP/1.1 403"},
      {"wrong token, expecting 100-continue",
       call_head("upload_chunk", "x", gib, "application/octet-stream", "Expect: 100-continue\r\n"),
       "HTTP/1.1 403"},
      {"JSON over its cap", call_head("job_peek", bridge->token(), gib, "application/json"),
       "HTTP/1.1 413"},
      {"bytes over their cap",
       call_head("upload_channel", bridge->token(), gib, "application/octet-stream"),
       "HTTP/1.1 413"},
      {"chunked body", "POST /ipc/job_pending HTTP/1.1\r\nx-vorn-ipc-token: " + bridge->token() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(bridge->port());
    ASSERT_TRUE(send_all(fd, c.head));
    bool clean = false;
    std::string answer = read_to_close(fd, &clean);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ": " << answer.substr(0, 40);
    EXPECT_TRUE(clean) << c.what;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.what;
    ::close(fd);
  }
}

// Connections that never finish their head take no room from the page: beyond the share kept
// for token holders, the oldest of them are closed, and a token call still goes through.
TEST_F(BridgeTest, SlowConnectionsLeaveRoomForTokenCalls) {
  shell::BridgeLimits limits;
  limits.max_connections = 16;
  limits.token_reserve = 4;
  limits.head_deadline = 24h;  // only the cap may close them here
  shell::Bridge small(app.shell(), nullptr, limits);
  ASSERT_TRUE(small.start(0));
  app.app().add_local_origin(small.origin());
  constexpr int kSlow = 40;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(connect_to(small.port()));
    ASSERT_TRUE(send_all(slow.back(), "POST /ipc/job_pending HTTP/1.1\r\nHost: a\r\n"));
  }
  auto closed = [&] {
    return std::count_if(slow.begin(), slow.end(), closed_by_server);
  };
  while (closed() < kSlow - 12) std::this_thread::sleep_for(5ms);
  // The earliest went first.
  for (int i = 0; i < kSlow - 12; ++i) EXPECT_TRUE(closed_by_server(slow[i])) << i;

  httplib::Client c("127.0.0.1", small.port());
  c.set_read_timeout(60, 0);
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Post("/ipc/job_pending", {{"x-vorn-ipc-token", small.token()}}, "{}",
                    "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  for (int fd : slow) ::close(fd);
  small.stop();
}

// A head that does not arrive in time, or a connection that sends nothing, is closed.
TEST_F(BridgeTest, HeadsHaveADeadline) {
  shell::BridgeLimits limits;
  limits.head_deadline = 50ms;
  shell::Bridge quick(app.shell(), nullptr, limits);
  ASSERT_TRUE(quick.start(0));
  for (std::string sent : {std::string(), std::string("GET / HTTP/1.1\r\nHost: a\r\n")}) {
    int fd = connect_to(quick.port());
    ASSERT_TRUE(send_all(fd, sent));
    bool clean = false;
    EXPECT_EQ(read_to_close(fd, &clean), "") << sent;
    EXPECT_TRUE(clean) << sent;
    ::close(fd);
  }
  quick.stop();
}

// Upload chunks travel as the page sends them, on one kept-alive connection: bodies split over
// many writes, two requests in one write, and a chunk for no upload, whose body is read and
// dropped so the next request on the connection is still understood.
TEST_F(BridgeTest, UploadChunksStreamOverOneConnection) {
  home.with_root();
  auto begun = client()->Post("/ipc/upload_begin", auth(), "{}", "application/json");
  ASSERT_EQ(begun->status, 200) << begun->body;
  const std::string id = json::parse(begun->body).get<std::string>();
  std::string content;
  for (std::size_t i = 0; content.size() < (3u << 20) + 12345; ++i) content += std::to_string(i * 7919);
  const std::string small_a = "first piece|", small_b = "second piece|";
  const std::string with_id = "x-upload-id: " + id + "\r\n";
  auto chunk_head = [&](std::size_t n, const std::string& extra) {
    return call_head("upload_chunk", bridge->token(), n, "application/octet-stream", extra);
  };

  int fd = connect_to(bridge->port());
  std::string pending;
  // The head and the start of the body together, the rest in uneven pieces.
  std::string first = chunk_head(content.size(), with_id) + content.substr(0, 70000);
  ASSERT_TRUE(send_all(fd, first));
  for (std::size_t at = 70000; at < content.size(); at += 333333)
    ASSERT_TRUE(send_all(fd, std::string_view(content).substr(at, 333333)));
  RawAnswer a = read_answer(fd, pending);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "null");

  const std::string stray(2u << 20, 's');
  ASSERT_TRUE(send_all(fd, chunk_head(stray.size(), "x-upload-id: none\r\n") + stray));
  a = read_answer(fd, pending);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::parse(a.body), "загрузка не начата");

  ASSERT_TRUE(send_all(fd, chunk_head(small_a.size(), with_id) + small_a +
                               chunk_head(small_b.size(), with_id) + small_b));
  for (int i = 0; i < 2; ++i) {
    a = read_answer(fd, pending);
    EXPECT_EQ(a.status, 200) << i << a.body;
  }
  ::close(fd);

  testing_support::TempDir out;
  const std::uint64_t total = content.size() + small_a.size() + small_b.size();
  auto put = client()->Post(
      "/ipc/upload_finish_put", auth(),
      json{{"id", id}, {"dir", out.path().string()}, {"name", "u.bin"}, {"size", total}}.dump(),
      "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  std::ifstream in(json::parse(put->body)["path"].get<std::string>(), std::ios::binary);
  std::string placed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(placed == content + small_a + small_b) << placed.size() << " of " << total;
}

// The pieces of streamed upload bodies, whatever a chunk's size and however it was written, come
// in one buffer of the connection, the same for every chunk (after what came with a chunk's head),
// and hold the bytes sent.
TEST(BridgeStream, ChunksOfEverySizeComeThroughOneBuffer) {
  shell::HeadlessShell sh;
  std::vector<std::vector<const std::uint8_t*>> starts;  // per chunk, where each piece began
  std::string got;
  sh.set_call_handler([&](shell::CallRequest&& request) {
    starts.emplace_back();
    while (auto piece = request.payload.stream->next()) {
      if (piece->empty()) break;
      starts.back().push_back(piece->data());
      got.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
    request.responder.respond(shell::Reply::value_of(nullptr));
  });
  shell::Bridge bridge(sh, nullptr);
  ASSERT_TRUE(bridge.start(0));
  std::thread loop([&] { sh.run(nullptr); });

  std::string sent;
  int fd = connect_to(bridge.port());
  std::string pending;
  for (const std::size_t size : {std::size_t{70000}, (std::size_t{3} << 20) + 17, std::size_t{1},
                                 std::size_t{2} << 20, std::size_t{1} << 20}) {
    std::string body;
    for (std::size_t i = 0; body.size() < size; ++i) body += std::to_string(i * 7919 + size);
    body.resize(size);
    sent += body;
    const std::size_t with_head = std::min<std::size_t>(size, 5000);
    ASSERT_TRUE(
        send_all(fd, call_head("upload_chunk", bridge.token(), size, "application/octet-stream") +
                         body.substr(0, with_head)));
    for (std::size_t at = with_head; at < size; at += 333333)
      ASSERT_TRUE(send_all(fd, std::string_view(body).substr(at, 333333)));
    RawAnswer a = read_answer(fd, pending);
    EXPECT_EQ(a.status, 200) << size << ": " << a.body;
  }
  ::close(fd);
  sh.request_exit(0);
  loop.join();

  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  const std::uint8_t* buffer = nullptr;
  for (const auto& chunk : starts)
    for (std::size_t i = 1; i < chunk.size(); ++i) {
      if (!buffer) buffer = chunk[i];
      EXPECT_EQ(chunk[i], buffer) << "piece " << i;
    }
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 4096, 0u);
}

// A large document save is read by its row while the body still arrives: the answer comes once
// the whole body is in, the connection stays in step for the next call, and a body that stops
// coming changes nothing and leaves nothing behind.
TEST_F(BridgeTest, ADocumentSaveIsReadWhileItsBodyArrives) {
  const std::filesystem::path root = home.with_root();
  std::string doc = "{\"tasks\":[";
  for (int i = 0; doc.size() < (5u << 20); ++i)
    doc += "{\"title\":\"Задача \\\"" + std::to_string(i) + "\\\"\"},";
  doc += "{}]}";
  const std::string body = json{{"json", doc}}.dump();
  ASSERT_GT(body.size(), shell::LARGE_BODY);
  auto head = call_head("write_tracker_json", bridge->token(), body.size(), "application/json");

  int fd = connect_to(bridge->port());
  std::string pending;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(send_all(fd, head + body.substr(0, 1000)));
    for (std::size_t at = 1000; at < body.size(); at += 777777)
      ASSERT_TRUE(send_all(fd, std::string_view(body).substr(at, 777777)));
    RawAnswer a = read_answer(fd, pending);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "null");
    EXPECT_TRUE(testing_support::slurp(root / "tracker.json") == doc) << round;
  }
  ::close(fd);

  testing_support::put_file(root / "tracker.json", "before");
  ASSERT_EQ(client()->Post("/ipc/ack_external_change", auth(), "{}", "application/json")->status,
            200);
  fd = connect_to(bridge->port());
  ASSERT_TRUE(send_all(fd, head + body.substr(0, body.size() / 2)));
  ::shutdown(fd, SHUT_WR);
  (void)read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(testing_support::slurp(root / "tracker.json"), "before");
  for (const auto& e : std::filesystem::directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pending")) << e.path();
}

// With every descriptor in use (slow connections from another process), the bridge closes
// the oldest idle connection without the token to take a new one, instead of leaving the
// new one queued or spinning on the error.
TEST_F(BridgeTest, OutOfDescriptorsTheOldestIdleConnectionMakesRoom) {
  shell::BridgeLimits limits;
  limits.head_deadline = 24h;  // only the lack of descriptors may close them here
  shell::Bridge held(app.shell(), nullptr, limits);
  ASSERT_TRUE(held.start(0));
  app.app().add_local_origin(held.origin());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(held.port()));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 40; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        (void)!::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    }
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  auto open_descriptors = [] {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
  };
  const int token_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(open_descriptors());  // the bridge may take no more
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(::connect(token_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval guard{120, 0};
  ::setsockopt(token_fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ASSERT_TRUE(send_all(token_fd,
                       call_head("job_pending", held.token(), 2, "application/json") + "{}"));
  std::string pending;
  RawAnswer a = read_answer(token_fd, pending);
  setrlimit(RLIMIT_NOFILE, &old);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "[]");
  ::close(token_fd);
  ::close(ready[0]);
  ::close(ready[1]);
  held.stop();
}

}  // namespace
