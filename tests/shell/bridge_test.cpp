/*
 * Runs a real bridge on loopback and talks to it with an HTTP client, checking token and origin
 * checks, command answers, page serving, the event stream and shutdown. The fixture starts the
 * bridge on top of a test app and registers its origin; the tests then post commands under /ipc/
 * with the token header. Events emitted through the app's shell come back on a long-lived GET. The
 * last test drives the app's job state directly while many clients wait on it.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "src/core/jobs.h"
#include "tests/support/test_app.h"

namespace {

using lib::json;
using testing_support::TestApp;
using namespace std::chrono_literals;

// Setup has a fixed order: the bridge is built on the app's shell, started, and only then asked
// for its origin, because the port is not settled before the start.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only "/" has a page; the empty optional returned for another path becomes a 404.
    bridge = std::make_unique<shell::Bridge>(app.shell(), [](const std::string& path) {
      std::optional<shell::PageFile> f;
      if (path == "/") f = shell::PageFile{"text/html", "<html></html>", {}};
      return f;
    });
    // Port 0 lets the system pick a free port, so test runs side by side do not collide.
    ASSERT_TRUE(bridge->start(0));
    app.app().add_local_origin(bridge->origin());
  }
  // This also runs after a test that has stopped the bridge itself, so a second stop has to be
  // harmless.
  void TearDown() override { bridge->stop(); }

  httplib::Headers auth() const { return {{"x-vorn-ipc-token", bridge->token()}}; }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", bridge->port());
    c->set_read_timeout(30, 0);
    return c;
  }

  TestApp app;
  // Declared after `app`, so it is destroyed first and does not outlive the shell it was built on.
  std::unique_ptr<shell::Bridge> bridge;
};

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
  // The token is right here, but the origin is not the one registered in SetUp, so the command is
  // refused by origin. The same call with the bridge's own origin passes below.
  h.emplace("Origin", "http://127.0.0.1:1");
  r = c->Post("/ipc/job_pending", h, "{}", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body), "Command job_pending not allowed by ACL");
  h = auth();
  h.emplace("Origin", bridge->origin());
  r = c->Post("/ipc/job_pending", h, "{}", "application/json");
  EXPECT_EQ(r->status, 200);
  // The explicit length 3 is needed: the body begins with a zero byte, and a plain C string would
  // end there and be empty.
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
  // The client must not unpack bodies itself, so that what the server sent is what gets checked.
  c->set_decompress(false);
  auto h = auth();
  h.emplace("Accept-Encoding", "gzip, deflate, br");
  // A body of over 1 MiB, so that size alone does not explain an answer left uncompressed.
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

// A browser keeps idle connections open; the program must still end at once.
TEST_F(BridgeTest, StoppingDoesNotWaitForIdleKeptAliveConnections) {
  auto c = client();
  // The connection stays open after the answer, leaving the server an idle one to drop when it
  // stops.
  c->set_keep_alive(true);
  ASSERT_EQ(c->Post("/ipc/job_pending", auth(), "{}", "application/json")->status, 200);
  const auto start = std::chrono::steady_clock::now();
  bridge->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(BridgeTest, EventsStreamInEmitOrder) {
  std::string received;
  std::atomic<bool> open{false};
  // The main thread waits for `open`, set by the first bytes of the stream, before it emits.
  // Events sent before the reader was connected could be missed.
  std::thread reader([&] {
    auto c = client();
    c->Get("/ipc/events", auth(), [&](const char* data, size_t n) {
      received.append(data, n);
      open = true;
      // Returning false ends the request. Of the values 0 to 49 only the last contains "data: 49",
      // so the reader leaves after the final event.
      return received.find("data: 49") == std::string::npos;
    });
  });
  while (!open) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 50; ++i) app.shell().emit("seq:test", i);
  reader.join();
  std::size_t at = 0;
  for (int i = 0; i < 50; ++i) {
    std::string block = "event: seq:test\ndata: " + std::to_string(i) + "\n\n";
    // Each search starts where the previous block ended, so an event that arrived out of order is
    // not found.
    std::size_t hit = received.find(block, at);
    ASSERT_NE(hit, std::string::npos) << i;
    at = hit + block.size();
  }
}

TEST_F(BridgeTest, ThousandConcurrentAsyncCallsAreEachAnsweredOnce) {
  constexpr int kCalls = 1000;
  Jobs& jobs = app.app().state<Jobs>();
  jobs.set_clock(nullptr);
  std::vector<std::uint64_t> runs(kCalls);
  // Spread over keys so the cap on entries never comes into play.
  for (int i = 0; i < kCalls; ++i) runs[i] = jobs.start_on("k" + std::to_string(i), "j", "chat", "");
  // Sized up front and not resized later: each thread writes only its own element, so the strings
  // need no lock.
  std::vector<std::string> answers(kCalls);
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kCalls; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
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
  // Each run finishes with its own number as the result, so an answer handed to the wrong caller
  // would show as a different number.
  for (int i = 0; i < kCalls; ++i) jobs.finish_run("k" + std::to_string(i), runs[i], {true, i});
  // The answers may be read only after the joins, since the threads write them.
  for (auto& t : clients) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], std::to_string(i)) << i;
  EXPECT_TRUE(jobs.list().empty());
  EXPECT_EQ(jobs.claims_waiting(), 0u);
}

}  // namespace
