#include "src/faces/bridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <system_error>

#include "src/core/httpstatus.h"
#include "src/core/random.h"
#include "src/core/text.h"
#include "src/core/threads.h"
#include "src/faces/answers.h"
#include "src/projects/assetproto.h"

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTokenHeader = "x-vorn-ipc-token";
// The page sets this cookie for its own origin, so media elements (which send no custom header)
// carry the token too.
constexpr std::string_view kTokenCookie = "vorn-ipc-token";
constexpr std::uint64_t kMiB = 1 << 20;
// A streamed body is read in blocks of this size into one buffer per connection.
constexpr std::size_t kStreamBlock = 1 << 20;
// An arriving body is reported to its reader in blocks of this size.
constexpr std::size_t kArriveBlock = std::size_t{256} << 10;
// A kept-alive connection quiet for this long after a request gives its heap back; a page's
// calls in quick succession never wait for it.
constexpr long long kSettleMs = 100;

}  // namespace

BodyRule body_rule(std::string_view command, bool raw) {
  if (raw) {
    // Upload pieces go to the file as they arrive; other byte bodies are taken whole.
    if (command == "upload_chunk") return {256 * kMiB, true};
    return {256 * kMiB, false};
  }
  // Whole documents and files in base64 travel in these; the other calls carry a few keys.
  static constexpr std::array<std::string_view, 9> large{
      "docx_write",      "export_write",         "print_html_to_pdf",
      "save_attachment", "save_export_image",    "save_media",
      "split_write",     "write_daily_snapshot", "write_tracker_json"};
  if (std::find(large.begin(), large.end(), command) != large.end())
    // The document saves read their body's long text as it comes, beside its arrival.
    return {512 * kMiB, false, command == "write_tracker_json" || command == "split_write"};
  return {64 * kMiB};
}

// Events waiting to be written to one event stream.
struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;
  bool closed = false;
  // Under BridgeState::use_mu.
  std::uint64_t listen_id = 0;
  bool listening = false;
};

struct Conn {
  int fd = -1;
  bool proven = false;   // a request on it carried the token
  bool idle = true;      // between requests or reading a head
  bool evicted = false;  // shut down to make room; no longer counted
  Clock::time_point idle_since = Clock::now();
};

// Shared with the connection threads, which may outlive the bridge's stop.
struct BridgeState {
  BridgeLimits limits;
  std::string token;
  std::string origin;
  std::size_t max_connections = 0;
  std::size_t unproven_cap = 0;
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  // What the threads reach of the program; cleared at the stop, so a late thread touches none.
  std::shared_mutex use_mu;
  HeadlessShell* shell = nullptr;
  PageSource pages;
  std::optional<assetproto::Origins> assets;
  std::vector<std::shared_ptr<EventQueue>> streams;

  std::mutex mu;
  std::condition_variable cv;
  std::list<Conn> conns;
  std::size_t live = 0;      // not evicted
  std::size_t unproven = 0;  // not evicted, no token shown
  std::uint64_t ended = 0;
};

namespace {

using ConnIt = std::list<Conn>::iterator;

// Under st.mu. The oldest idle connection that has not shown the token is shut down; with
// `proven_too` an idle token holder is the last resort.
bool evict_idle(BridgeState& st, bool proven_too) {
  ConnIt pick = st.conns.end();
  for (int pass = 0; pass < (proven_too ? 2 : 1) && pick == st.conns.end(); ++pass)
    for (auto it = st.conns.begin(); it != st.conns.end(); ++it) {
      if (it->evicted || !it->idle || it->proven != (pass == 1)) continue;
      if (pick == st.conns.end() || it->idle_since < pick->idle_since) pick = it;
    }
  if (pick == st.conns.end()) return false;
  pick->evicted = true;
  --st.live;
  if (!pick->proven) --st.unproven;
  ::shutdown(pick->fd, SHUT_RDWR);
  return true;
}

void end_connection(BridgeState& st, ConnIt it) {
  std::lock_guard lock(st.mu);
  if (!it->evicted) {
    --st.live;
    if (!it->proven) --st.unproven;
  }
  ::close(it->fd);
  st.conns.erase(it);
  ++st.ended;
  st.cv.notify_all();
}

bool send_iov(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // gone, or stalled past the send time-out
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool send_text(int fd, std::string_view a, std::string_view b = {}) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  return send_iov(fd, iov, b.empty() ? 1 : 2);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct Request {
  std::string method;
  std::string target;
  std::string path;
  int minor = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t length = 0;
  bool keep_alive = true;
  bool expect_continue = false;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequals(k, name)) return &v;
    return nullptr;
  }
};

bool token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The head as received, without its blank line; 0 when it is sound, else the status to refuse it
// with (the connection then closes).
int parse_head(std::string_view head, Request& req) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos || nl == at || head[nl - 1] != '\r') return 400;
    lines.push_back(head.substr(at, nl - 1 - at));
    at = nl + 1;
  }
  if (lines.empty()) return 400;
  for (auto line : lines)
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return 400;

  std::string_view first = lines[0];
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
    return 400;
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), [](char c) {
        return token_char(static_cast<unsigned char>(c));
      }))
    return 400;
  if (req.target.empty() || req.target[0] != '/') return 400;
  if (version == "HTTP/1.1")
    req.minor = 1;
  else if (version == "HTTP/1.0")
    req.minor = 0;
  else
    return version.starts_with("HTTP/") ? 505 : 400;
  req.path = req.target.substr(0, req.target.find('?'));

  std::optional<std::uint64_t> length;
  std::optional<bool> connection_close, connection_keep;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 400;  // no name, or a folded line
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return token_char(static_cast<unsigned char>(c)); }))
      return 400;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequals(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 400;
      std::uint64_t n = std::stoull(std::string(value));
      if (length && *length != n) return 400;
      length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      return 501;  // the page's calls always state their length
    } else if (iequals(name, "Connection")) {
      std::string v = text::to_lower(value);
      if (v.find("close") != std::string::npos) connection_close = true;
      if (v.find("keep-alive") != std::string::npos) connection_keep = true;
    } else if (iequals(name, "Expect")) {
      if (!iequals(value, "100-continue")) return 400;
      req.expect_continue = true;
    }
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  req.length = length.value_or(0);
  req.keep_alive = connection_close ? false : (req.minor == 1 || connection_keep.value_or(false));
  return 0;
}

// An upload body read straight from the socket by the command: what already came with the
// head first, then blocks into the connection's one buffer.
class SocketBody : public BodyStream {
 public:
  SocketBody(int fd, std::uint64_t length, const char* prefix, std::size_t prefix_len,
             std::uint8_t* buffer)
      : fd_(fd),
        size_(length),
        left_(length),
        prefix_(prefix),
        prefix_len_(prefix_len),
        buffer_(buffer) {}

  std::uint64_t size() const override { return size_; }
  std::uint64_t left() const { return left_; }
  std::size_t prefix_taken() const { return prefix_taken_; }

  std::expected<std::span<const std::uint8_t>, std::string> next() override {
    if (left_ == 0) return std::span<const std::uint8_t>{};
    if (failed_) return std::unexpected(std::string(kGone));
    if (prefix_taken_ < prefix_len_) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(prefix_len_ - prefix_taken_, left_));
      auto piece = std::span(reinterpret_cast<const std::uint8_t*>(prefix_) + prefix_taken_, n);
      prefix_taken_ += n;
      left_ -= n;
      return piece;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamBlock, left_));
    for (;;) {
      // The socket's receive time-out is the stall limit.
      ssize_t n = ::recv(fd_, buffer_, want, MSG_WAITALL);
      if (n > 0) {
        left_ -= static_cast<std::uint64_t>(n);
        return std::span<const std::uint8_t>(buffer_, static_cast<std::size_t>(n));
      }
      if (n < 0 && errno == EINTR) continue;
      failed_ = true;
      return std::unexpected(std::string(kGone));
    }
  }

 private:
  static constexpr const char* kGone = shell::Arriving::CUT_TEXT;
  int fd_;
  std::uint64_t size_, left_;
  const char* prefix_;
  std::size_t prefix_len_;
  std::size_t prefix_taken_ = 0;
  std::uint8_t* buffer_;
  bool failed_ = false;
};

class Connection {
 public:
  // The head buffer comes from the thread that accepted the connection, of head_max bytes.
  Connection(std::shared_ptr<BridgeState> st, ConnIt it, char* head)
      : st_(std::move(st)), it_(it), fd_(it->fd), head_(head), buf_(head, st_->limits.head_max) {}

  void run() {
    try {
      serve();
    } catch (const std::exception&) {
      // Out of memory for a body, most likely: this connection ends, the others go on.
    }
    end_connection(*st_, it_);
  }

 private:
  void serve() {
    bool fresh = true;
    while (!st_->stopping.load()) {
      Request req;
      int refused = 0;
      if (!read_head(fresh, req, refused)) break;
      if (refused) {
        answer(refused, "application/json",
               shell::answer_json(httpstatus::reason_or_generic(refused)), false);
        break;
      }
      fresh = false;
      {
        std::lock_guard lock(st_->mu);
        if (it_->evicted) break;
        it_->idle = false;
      }
      bool keep = handle(req) && req.keep_alive;
      holding_heap_ = true;
      {
        std::lock_guard lock(st_->mu);
        it_->idle = true;
        it_->idle_since = Clock::now();
      }
      if (!keep) break;
    }
  }

  // Reads one request head within the limits; false when the connection is to end silently
  // (closed, evicted, timed out). An over-long head sets `refused` to its status.
  bool read_head(bool fresh, Request& req, int& refused) {
    const BridgeLimits& lim = st_->limits;
    auto deadline = Clock::now() + (fresh ? lim.head_deadline : lim.idle_timeout);
    bool started = end_ > beg_;
    if (started) deadline = std::min(deadline, Clock::now() + lim.head_deadline);
    std::size_t scan = beg_, line_start = beg_;
    bool first_line = true;
    for (;;) {
      for (; scan < end_; ++scan) {
        if (buf_[scan] != '\n') continue;
        const std::size_t len = scan - line_start;  // with its '\r'
        if (len > lim.line_max + 1) {
          refused = first_line ? 414 : 431;
          return true;
        }
        if (len <= 1 && (len == 0 || buf_[line_start] == '\r')) {
          if (first_line) {  // blank lines before a request are ignored
            beg_ = line_start = scan + 1;
            continue;
          }
          int status = parse_head(std::string_view(buf_.data() + beg_, line_start - beg_), req);
          beg_ = scan + 1;
          refused = status;
          return true;
        }
        first_line = false;
        line_start = scan + 1;
      }
      if (end_ - line_start > lim.line_max + 1) {
        refused = first_line ? 414 : 431;
        return true;
      }
      if (end_ == buf_.size()) {
        if (beg_ == 0) {
          refused = 431;
          return true;
        }
        std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
        end_ -= beg_;
        scan -= beg_;
        line_start -= beg_;
        beg_ = 0;
      }
      auto now = Clock::now();
      if (now >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      if (holding_heap_) wait = std::min<long long>(wait, kSettleMs);
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 && holding_heap_) {
        // Quiet after a request: nothing of this thread's heap is in use, and it goes back, so
        // that many kept-alive connections do not each hold heap space of their own.
        threads::release_idle_memory();
        holding_heap_ = false;
        continue;
      }
      if (r <= 0) return false;
      ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      end_ += static_cast<std::size_t>(n);
      if (!started) {
        started = true;
        deadline = std::min(deadline, Clock::now() + lim.head_deadline);
      }
    }
  }

  bool token_matches(std::string_view t) const {
    const std::string& want = st_->token;
    if (t.size() != want.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      diff |= static_cast<unsigned char>(t[i] ^ want[i]);
    return diff == 0;
  }

  // The token as the header, or (with `cookie`) as the page's cookie.
  bool authorised(const Request& req, bool cookie = false) {
    const std::string* t = req.header(kTokenHeader);
    bool ok = t && token_matches(*t);
    if (!ok && cookie)
      for (const auto& [k, v] : req.headers) {
        if (!iequals(k, "Cookie")) continue;
        for (std::string_view rest = v; !ok && !rest.empty();) {
          std::size_t semi = rest.find(';');
          std::string_view item = rest.substr(0, semi);
          rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
          while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
          while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
          if (item.starts_with(kTokenCookie) && item.size() > kTokenCookie.size() &&
              item[kTokenCookie.size()] == '=')
            ok = token_matches(item.substr(kTokenCookie.size() + 1));
        }
      }
    if (!ok) return false;
    std::lock_guard lock(st_->mu);
    if (!it_->proven && !it_->evicted) {
      it_->proven = true;
      --st_->unproven;
    }
    return true;
  }

  bool answer(int status, std::string_view content_type, std::string_view body, bool keep,
              const std::vector<std::pair<std::string, std::string>>& extra = {},
              bool head_only = false) {
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + httpstatus::reason_or_generic(status) + "\r\n";
    if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : extra) {
      if (iequals(k, "Content-Length") || iequals(k, "Content-Type") || iequals(k, "Connection") ||
          iequals(k, "Transfer-Encoding"))
        continue;
      head.append(k).append(": ").append(v).append("\r\n");
    }
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    return send_text(fd_, head, head_only ? std::string_view{} : body) && keep;
  }

  // Fills `out` (already sized) with the body: what came with the head, then the socket.
  bool read_body(char* out, std::size_t n) {
    std::size_t have = std::min(n, end_ - beg_);
    std::memcpy(out, buf_.data() + beg_, have);
    beg_ += have;
    return recv_into(out, have, n);
  }

  // Bytes [have, n) of `out` from the socket; with `filled`, a block at a time, each reported.
  bool recv_into(char* out, std::size_t have, std::size_t n, shell::Filling* filled = nullptr) {
    while (have < n) {
      const std::size_t want = filled ? std::min(kArriveBlock, n - have) : n - have;
      ssize_t got = ::recv(fd_, out + have, want, MSG_WAITALL);
      if (got > 0) {
        have += static_cast<std::size_t>(got);
        if (filled) filled->reached(have);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // The rest of an arriving body, reported a block at a time; a body that stops coming is
  // reported so too, and the connection ends after the answer.
  bool read_arriving(shell::Arriving& body) {
    if (recv_into(body.text.data(), body.filled.in(), body.text.size(), &body.filled)) return true;
    body.filled.stop();
    return false;
  }

  bool handle(Request& req) {
    const bool ipc = req.path.starts_with("/ipc/");
    if (req.method == "OPTIONS" && ipc)  // no preflight passes: only the page's own origin calls
      return answer(403, "", "", req.length == 0);
    if (req.method == "POST" && ipc && req.path != "/ipc/") return call(req);
    if ((req.method == "GET" || req.method == "HEAD") && req.path == "/ipc/events") {
      if (!authorised(req)) return answer(403, "application/json", "\"forbidden\"", false);
      return events();
    }
    if (req.length > 0) return answer(404, "", "", false);  // no body is read outside calls
    if ((req.method == "GET" || req.method == "HEAD") && req.path.starts_with("/asset/"))
      return asset(req);
    if (req.method == "GET" || req.method == "HEAD") {
      std::optional<PageFile> file;
      {
        std::shared_lock lock(st_->use_mu);
        if (st_->pages) file = st_->pages(req.target);
      }
      if (!file) return answer(404, "", "", true, {}, req.method == "HEAD");
      return answer(file->status, file->content_type, file->body, true, file->headers,
                    req.method == "HEAD");
    }
    return answer(404, "", "", true);
  }

  // GET or HEAD /asset/<percent-encoded absolute path>: the asset scheme's answer, the file
  // streamed from its descriptor.
  bool asset(const Request& req) {
    std::optional<assetproto::Origins> origins;
    {
      std::shared_lock lock(st_->use_mu);
      origins = st_->assets;
    }
    if (!origins) return answer(404, "", "", true, {}, req.method == "HEAD");
    if (!authorised(req, true)) return answer(403, "application/json", "\"forbidden\"", true);
    assetproto::Request ar;
    ar.method = req.method;
    ar.target = req.target.substr(6);  // from the "/" after "/asset"
    if (const std::string* o = req.header("Origin")) ar.origin = *o;
    if (const std::string* r = req.header("Range")) ar.range = *r;
    const std::string allowed = assetproto::allowed_origin(*origins, ar.origin);
    assetproto::Answer a = assetproto::respond(shell::asset_scope(), allowed, ar);

    return assetproto::write_http(fd_, a, req.method == "HEAD", req.keep_alive);
  }

  bool call(Request& req) {
    // The token is checked before a byte of the body is read; the rest is never read.
    if (!authorised(req))
      return answer(403, "application/json", "\"forbidden\"", req.length == 0 && end_ == beg_);
    CallRequest call;
    call.name = text::percent_decode(std::string_view(req.path).substr(5));
    const std::string* type = req.header("Content-Type");
    const bool raw = type && type->size() >= 24 &&
                     iequals(std::string_view(*type).substr(0, 24), "application/octet-stream");
    const BodyRule rule = body_rule(call.name, raw);
    if (req.length > rule.max_bytes)
      return answer(413, "application/json",
                    shell::answer_json("тело вызова " + call.name + " больше " +
                                       std::to_string(rule.max_bytes) + " байт"),
                    false);
    if (req.expect_continue && !send_text(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;

    std::shared_ptr<SocketBody> streamed;
    std::shared_ptr<shell::Arriving> arriving;
    const auto length = static_cast<std::size_t>(req.length);
    if (!raw && rule.arrives && length >= shell::LARGE_BODY) {
      // What came with the head is in at once; the rest is read in after the call is handed on.
      arriving = std::make_shared<shell::Arriving>(shell::body_buffer(length));
      const std::size_t have = std::min(length, end_ - beg_);
      std::memcpy(arriving->text.data(), buf_.data() + beg_, have);
      beg_ += have;
      arriving->filled.reached(have);
      call.payload = Payload(JsonText(arriving));
    } else if (raw && rule.stream) {
      if (!stream_buffer_) stream_buffer_.reset(new std::uint8_t[kStreamBlock]);
      const std::size_t have = end_ - beg_;
      streamed = std::make_shared<SocketBody>(fd_, req.length, buf_.data() + beg_, have,
                                              stream_buffer_.get());
      call.payload = Payload(std::shared_ptr<BodyStream>(streamed));
    } else if (raw) {
      Bytes bytes(length);  // the stated length, once; it is within the rule's cap
      if (!read_body(reinterpret_cast<char*>(bytes.data()), length)) return false;
      call.payload = Payload(std::move(bytes));
    } else {
      // Left uninitialised, so memory is taken as the bytes arrive, not on the stated length. The
      // row reads the text itself, off this thread.
      std::string body = shell::body_buffer(length);
      if (!read_body(body.data(), length)) return false;
      if (length == 0)
        call.payload = Payload(json(nullptr));
      else
        call.payload = Payload(JsonText(std::move(body)));
    }
    for (const auto& [k, v] : req.headers) call.headers.add(k, v);
    const std::string* accept = req.header("Accept");
    const bool plain = accept && shell::accepts_plain_text(*accept);
    const std::string* from = req.header("Origin");
    call.origin = from ? *from : st_->origin;

    auto settled = std::make_shared<std::promise<Reply>>();
    auto future = settled->get_future();
    call.responder = Responder([settled](Reply r) { settled->set_value(std::move(r)); });
    {
      std::shared_lock lock(st_->use_mu);
      if (st_->shell)
        st_->shell->dispatch(std::move(call));
      else
        call.responder.respond(Reply::error("приложение завершает работу"));
    }
    bool keep = true;
    if (arriving && !read_arriving(*arriving)) keep = false;
    Reply reply = future.get();
    if (streamed) {
      // A call refused before it read its body: the rest is read and dropped, so the sender
      // sees the answer and the connection stays in step.
      while (streamed->left() > 0)
        if (auto piece = streamed->next(); !piece || piece->empty()) break;
      beg_ += streamed->prefix_taken();
      if (streamed->left() > 0) keep = false;
    }
    const shell::AnswerBody a = shell::answer_body(reply, plain);
    return answer(a.status, a.type, a.body, keep);
  }

  bool events() {
    auto queue = std::make_shared<EventQueue>();
    {
      std::unique_lock lock(st_->use_mu);
      if (!st_->shell) return false;
      std::erase_if(st_->streams, [](const auto& q) {
        std::lock_guard ql(q->mu);
        return q->closed;
      });
      st_->streams.push_back(queue);
      queue->listen_id = st_->shell->listen([queue](std::string_view name, const json& payload) {
        std::string block = "event: ";
        block.append(name);
        block += "\ndata: ";
        block += shell::answer_json(payload);
        block += "\n\n";
        std::lock_guard ql(queue->mu);
        queue->items.push_back(std::move(block));
        queue->cv.notify_one();
      });
      queue->listening = true;
    }
    auto chunk = [this](std::string_view data) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::string head(size, static_cast<std::size_t>(n));
      iovec iov[3] = {{head.data(), head.size()},
                      {const_cast<char*>(data.data()), data.size()},
                      {const_cast<char*>("\r\n"), 2}};
      return send_iov(fd_, iov, 3);
    };
    // A first comment line, so the client sees the stream open before any event.
    bool ok = send_text(fd_,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Cache-Control: no-store\r\nTransfer-Encoding: chunked\r\n\r\n") &&
              chunk(": open\n\n");
    while (ok && !st_->stopping.load()) {
      std::unique_lock lock(queue->mu);
      queue->cv.wait_for(lock, std::chrono::seconds(1),
                         [&] { return !queue->items.empty() || queue->closed; });
      if (queue->closed) break;
      std::deque<std::string> items;
      items.swap(queue->items);
      lock.unlock();
      if (items.empty()) {
        ok = chunk(": keep-alive\n\n");  // notices a gone client
        continue;
      }
      std::string joined;
      for (auto& item : items) joined += item;
      ok = chunk(joined);
    }
    {
      std::unique_lock lock(st_->use_mu);
      if (queue->listening && st_->shell) st_->shell->unlisten(queue->listen_id);
      queue->listening = false;
    }
    std::lock_guard ql(queue->mu);
    queue->closed = true;
    return false;
  }

  std::shared_ptr<BridgeState> st_;
  ConnIt it_;
  int fd_;
  std::unique_ptr<char[]> head_;
  std::span<char> buf_;
  bool holding_heap_ = false;  // a request ran since this thread last gave its heap back
  std::size_t beg_ = 0, end_ = 0;
  std::unique_ptr<std::uint8_t[]> stream_buffer_;
};

// Room for one more connection; false when it is to be refused.
bool admit(BridgeState& st) {
  if (st.live < st.max_connections && st.unproven < st.unproven_cap) return true;
  // Over the cap for connections without the token, only those make room.
  return evict_idle(st, st.live >= st.max_connections);
}

void accept_loop(std::shared_ptr<BridgeState> st) {
  for (;;) {
    pollfd p[2] = {{st->listen_fd, POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (st->stopping.load()) return;
    if (r < 0) continue;
    int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
        continue;
      // Out of descriptors (or memory): free one and wait for a connection to end rather
      // than spinning on the same error.
      std::unique_lock lock(st->mu);
      const std::uint64_t seen = st->ended;
      evict_idle(*st, false);
      st->cv.wait_for(lock, std::chrono::seconds(1),
                      [&] { return st->ended != seen || st->stopping.load(); });
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // heads and bodies go apart
    const auto stall = st->limits.stall_timeout;
    timeval tv{static_cast<time_t>(stall.count() / 1000),
               static_cast<suseconds_t>((stall.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ConnIt it;
    {
      std::lock_guard lock(st->mu);
      if (!admit(*st)) {
        ::close(fd);
        continue;
      }
      it = st->conns.emplace(st->conns.end());
      it->fd = fd;
      ++st->live;
      ++st->unproven;
    }
    // One thread per connection: long calls and event streams never starve other calls. Its
    // stack is small and its head buffer comes from here, so a connection that only waits
    // costs little address space; a buffer or a thread that cannot be had costs that one
    // connection, not the process.
    char* head = new (std::nothrow) char[st->limits.head_max];
    if (!head || !threads::start_detached(threads::CONNECTION_STACK,
                                          [st, it, head] { Connection(st, it, head).run(); })) {
      delete[] head;
      end_connection(*st, it);
    }
  }
}

// Connections are capped from this, and the page may open many files at once.
std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return static_cast<std::size_t>(std::min<rlim_t>(lim.rlim_cur, rlim_t{1} << 20));
}

}  // namespace

Bridge::Bridge(HeadlessShell& shell, PageSource pages, BridgeLimits limits)
    : shell_(shell),
      pages_(std::move(pages)),
      limits_(limits),
      token_(randomness::random_hex128()) {}

Bridge::~Bridge() {
  stop();
}

std::string Bridge::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool Bridge::start(int port) {
  const std::size_t descriptors = raise_descriptor_limit();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t alen = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    ::close(fd);
    return false;
  }
  port_ = ntohs(addr.sin_port);

  auto st = std::make_shared<BridgeState>();
  st->limits = limits_;
  st->token = token_;
  st->origin = origin();
  st->shell = &shell_;
  st->pages = pages_;
  st->assets = assets_;
  if (st->assets) st->assets->own.insert(st->assets->own.begin(), st->origin);
  st->max_connections = limits_.max_connections
                            ? limits_.max_connections
                            : std::clamp<std::size_t>(descriptors / 2, 32, 16384);
  const std::size_t reserve = limits_.token_reserve
                                  ? limits_.token_reserve
                                  : std::max<std::size_t>(1, st->max_connections / 8);
  st->unproven_cap = st->max_connections > reserve ? st->max_connections - reserve : 1;
  st->listen_fd = fd;
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake_fd < 0) {
    ::close(fd);
    return false;
  }
  state_ = st;
  try {
    accept_thread_ = std::thread([st] { accept_loop(st); });
  } catch (const std::exception&) {
    ::close(st->wake_fd);
    ::close(fd);
    state_.reset();
    return false;
  }
  return true;
}

void Bridge::stop() {
  if (!state_) return;
  auto st = std::move(state_);
  st->stopping.store(true);
  std::uint64_t one = 1;
  (void)!::write(st->wake_fd, &one, sizeof one);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(st->listen_fd);
  ::close(st->wake_fd);
  // Open event streams end now rather than at their next keep-alive tick.
  {
    std::unique_lock lock(st->use_mu);
    for (auto& q : st->streams) {
      if (q->listening && st->shell) st->shell->unlisten(q->listen_id);
      q->listening = false;
      std::lock_guard ql(q->mu);
      q->closed = true;
      q->cv.notify_all();
    }
    st->streams.clear();
  }
  // Idle kept-alive connections end at once; calls in flight get a moment to be answered.
  {
    std::unique_lock lock(st->mu);
    for (auto& c : st->conns)
      if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
    st->cv.wait_for(lock, std::chrono::seconds(1), [&] { return st->conns.empty(); });
  }
  std::unique_lock lock(st->use_mu);
  st->shell = nullptr;
  st->pages = nullptr;
  st->assets.reset();
}

}  // namespace shell
