#include "shell/bridge.h"

#include <httplib.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <future>

namespace shell {

// Events waiting to be written to one event stream.
struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;
  bool closed = false;
};

// Connection threads still running, and the event streams to end at a stop; shared with the
// threads, since they may outlive the task queue.
struct BridgeConnections {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::weak_ptr<EventQueue>> streams;
};

namespace {

constexpr const char* kTokenHeader = "x-vorn-ipc-token";

// One thread per connection: long calls and event streams must never starve other calls.
// Stopping waits a moment for calls in flight, then leaves idle kept-alive connections (a client
// may hold one for the whole keep-alive time) to end on their own.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<BridgeConnections> c) : c_(std::move(c)) {}
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(c_->mu);
      ++c_->running;
    }
    std::thread([c = c_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(c->mu);
      if (--c->running == 0) c->cv.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(c_->mu);
    c_->cv.wait_for(lock, std::chrono::seconds(1), [this] { return c_->running == 0; });
  }

 private:
  std::shared_ptr<BridgeConnections> c_;
};


// The library listens with a backlog of 5, which drops connections when many calls open at once;
// a second listen() on the bound socket raises it.
void widen_backlog(int port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) ::listen(fd, SOMAXCONN);
  }
  closedir(d);
}

std::string url_decode(const std::string& s) { return httplib::detail::decode_url(s, false); }

}  // namespace

std::string random_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

Bridge::Bridge(HeadlessShell& shell, PageSource pages)
    : shell_(shell), pages_(std::move(pages)), token_(random_token()) {}

Bridge::~Bridge() { stop(); }

std::string Bridge::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool Bridge::start(int port) {
  server_ = std::make_unique<httplib::Server>();
  auto& svr = *server_;
  connections_ = std::make_shared<BridgeConnections>();
  svr.new_task_queue = [c = connections_] { return new ThreadPerConnection(c); };
  svr.set_tcp_nodelay(true);  // header and body go out as separate writes
  svr.set_keep_alive_max_count(100000);
  svr.set_keep_alive_timeout(30);
  svr.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  // The server library compresses every answer a client accepts compressed, brotli at its
  // slowest setting: a 5 MB document took 13 s on loopback. Nothing here gains from compression,
  // so the request's offer is taken back before any handler answers.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto authorised = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value(kTokenHeader) == token_) return true;
    res.status = 403;
    res.set_content("\"forbidden\"", "application/json");
    return false;
  };

  svr.Options(R"(/ipc/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;  // no preflight passes: only the page's own origin may call
  });

  // The body is read here rather than by the server: a byte body goes straight into the
  // payload's buffer, sized from Content-Length, so an upload chunk is held once, not three times.
  svr.Post(R"(/ipc/(.+))", [this, authorised](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& read_body) {
    if (!authorised(req, res)) return;
    CallRequest call;
    call.name = url_decode(req.matches[1]);
    std::string content_type = req.get_header_value("Content-Type");
    // A stated length only sizes the first allocation, up to a bound; more still arrives.
    const std::size_t stated = static_cast<std::size_t>(
        std::min<std::uint64_t>(req.get_header_value<std::uint64_t>("Content-Length"), 64u << 20));
    if (content_type.rfind("application/octet-stream", 0) == 0) {
      Bytes bytes;
      bytes.reserve(stated);
      read_body([&bytes](const char* data, std::size_t n) {
        bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(data),
                     reinterpret_cast<const std::uint8_t*>(data) + n);
        return true;
      });
      call.payload = Payload(std::move(bytes));
    } else {
      std::string body;
      body.reserve(stated);
      read_body([&body](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
      });
      if (body.empty()) {
        call.payload = Payload(json(nullptr));
      } else {
        auto parsed = shell::parse_body(body);
        if (!parsed) {
          res.status = 400;
          res.set_content(json(parsed.error()).dump(), "application/json");
          return;
        }
        call.payload = Payload(std::move(*parsed));
      }
    }
    for (const auto& [k, v] : req.headers) call.headers.add(k, v);
    call.origin = req.has_header("Origin") ? req.get_header_value("Origin") : origin();

    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    call.responder = Responder([answer](Reply r) { answer->set_value(std::move(r)); });
    shell_.dispatch(std::move(call));
    Reply reply = future.get();
    res.status = reply.ok ? 200 : 400;
    res.set_content(reply.value.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json");
  });

  svr.Get("/ipc/events", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    auto queue = std::make_shared<EventQueue>();
    {
      std::lock_guard lock(connections_->mu);
      std::erase_if(connections_->streams, [](const auto& w) { return w.expired(); });
      connections_->streams.push_back(queue);
    }
    std::uint64_t id = shell_.listen([queue](std::string_view name, const json& payload) {
      std::string block = "event: ";
      block.append(name);
      block += "\ndata: ";
      block += payload.dump(-1, ' ', false, json::error_handler_t::replace);
      block += "\n\n";
      std::lock_guard lock(queue->mu);
      queue->items.push_back(std::move(block));
      queue->cv.notify_one();
    });
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, queue](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(queue->mu);
          queue->cv.wait_for(lock, std::chrono::seconds(1),
                             [&] { return !queue->items.empty() || queue->closed; });
          if (queue->closed || stopping_.load()) return false;
          if (queue->items.empty()) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);  // notices a gone client
          }
          std::deque<std::string> items;
          items.swap(queue->items);
          lock.unlock();
          for (auto& item : items)
            if (!sink.write(item.data(), item.size())) return false;
          return true;
        },
        [this, id, queue](bool) {
          shell_.unlisten(id);
          std::lock_guard lock(queue->mu);
          queue->closed = true;
        });
    // A first comment line, so the client sees the stream open before any event.
    {
      std::lock_guard lock(queue->mu);
      queue->items.push_front(": open\n\n");
    }
  });

  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<PageFile> file = pages_ ? pages_(req.target) : std::nullopt;
    if (!file) {
      res.status = 404;
      return;
    }
    res.status = file->status;
    for (const auto& [k, v] : file->headers) res.set_header(k, v);
    res.set_content(std::move(file->body), file->content_type);
  });

  if (port == 0) {
    port_ = svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!svr.bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  widen_backlog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void Bridge::stop() {
  if (!server_) return;
  stopping_.store(true);
  // Open event streams end now rather than at their next keep-alive tick.
  std::vector<std::shared_ptr<EventQueue>> streams;
  {
    std::lock_guard lock(connections_->mu);
    for (auto& w : connections_->streams)
      if (auto q = w.lock()) streams.push_back(std::move(q));
  }
  for (auto& q : streams) {
    std::lock_guard lock(q->mu);
    q->closed = true;
    q->cv.notify_all();
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
  bool left;
  {
    std::lock_guard lock(connections_->mu);
    left = connections_->running > 0;
  }
  // Threads still serving idle connections use the server object: it stays to the process's end.
  if (left)
    (void)server_.release();
  else
    server_.reset();
}

}  // namespace shell
