#include "src/projects/assetproto.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "src/core/text.h"
#include "src/platform/process.h"
#include "src/projects/asset_http.h"
#include "tests/media/fakes.h"

namespace {

namespace fs = std::filesystem;
using assetproto::Answer;
using assetproto::Request;

struct Got {
  int status;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The body as a face would send it.
Got carry(Answer a) {
  Got g{a.status, {}, {}};
  for (const auto& [k, v] : a.headers) {
    EXPECT_FALSE(g.headers.count(text::to_lower(k))) << "header twice: " << k;
    g.headers[text::to_lower(k)] = v;
  }
  assetproto::BodyReader r(std::move(a));
  char buf[7000];  // not a multiple of the pieces, so reads cross their edges
  for (long n; (n = r.read(buf, sizeof buf)) > 0;) g.body.append(buf, static_cast<std::size_t>(n));
  return g;
}

// As the page's encodeURIComponent writes a path.
std::string url_path(const fs::path& p) {
  std::string out = "/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class AssetTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vorn-asset-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "in" / "demo");
    fs::create_directories(base_ / "out");
    ASSERT_TRUE(scope_.allow_directory(base_ / "in"));
    write("in/hundred.bin", hundred());
    write("out/secret.txt", "secret");
  }
  void TearDown() override { fs::remove_all(base_); }

  static std::string hundred() {
    std::string s;
    for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('A' + i % 26));
    return s;
  }
  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(base_ / rel, std::ios::binary) << bytes;
  }
  Got get(const std::string& target, std::optional<std::string> range = std::nullopt,
          std::string method = "GET") {
    Request r{std::move(method), target, std::nullopt, std::move(range)};
    return carry(assetproto::respond(scope_, "vorn://localhost", r));
  }
  Got get_file(const std::string& rel, std::optional<std::string> range = std::nullopt,
               std::string method = "GET") {
    return get(url_path(base_ / rel), std::move(range), std::move(method));
  }

  fs::path base_;
  shell::AssetScope scope_;
};

TEST_F(AssetTest, RefusalsComeBeforeAnyRead) {
  fs::create_symlink(base_ / "out" / "secret.txt", base_ / "in" / "link.txt");
  fs::create_symlink(base_ / "out", base_ / "in" / "outdir");
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {url_path(base_ / "in" / "demo" / ".." / "hundred.bin"), 403},  // ".." even inside
      {"/" + (base_ / "in/demo/../hundred.bin").string(), 403},       // unencoded slashes too
      {url_path(base_ / "out" / "secret.txt"), 403},
      {url_path(base_ / "in" / "link.txt"), 403},               // a link leading out
      {url_path(base_ / "in" / "outdir" / "secret.txt"), 403},  // a folder link leading out
      {url_path(base_ / "in" / "missing.png"), 404},
      {url_path(base_ / "out" / "missing.png"), 403},  // scope first: nothing said about outside
      {"/relative%2Fhundred.bin", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    Got g = get(c.target);
    EXPECT_EQ(g.status, c.status) << c.target;
    EXPECT_EQ(g.body, "") << c.target;
    EXPECT_EQ(g.headers["access-control-allow-origin"], "vorn://localhost") << c.target;
  }
  // A directory in the scope is no file.
  EXPECT_EQ(get_file("in/demo").status, 500);
}

TEST_F(AssetTest, UnreadableFileIsForbidden) {
  write("in/locked.bin", "x");
  fs::permissions(base_ / "in" / "locked.bin", fs::perms::none);
  // Root reads any file: the check runs as an ordinary user in a child.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    Request r{"GET", url_path(base_ / "in" / "locked.bin"), std::nullopt, std::nullopt};
    _exit(assetproto::respond(scope_, "o", r).status == 403 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AssetTest, RangesAgainstTheSize) {
  const std::string h = hundred();
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", h.substr(0, 10)},
      {"bytes=90-", 206, "bytes 90-99/100", h.substr(90)},
      {"bytes=-5", 206, "bytes 95-99/100", h.substr(95)},
      {"bytes=-500", 206, "bytes 0-99/100", h},
      {"bytes=95-1000", 206, "bytes 95-99/100", h.substr(95)},
      {"BYTES = 3-4", 416, "bytes */100", ""},
      {"bytes=3-4, 200-300", 206, "bytes 3-4/100", h.substr(3, 2)},  // the unsatisfiable one drops
      {"bytes=abc", 416, "bytes */100", ""},
      {"bytes=5-2", 416, "bytes */100", ""},
      {"bytes=", 416, "bytes */100", ""},
      {"items=0-1", 416, "bytes */100", ""},
      {"bytes=100-", 416, "bytes */100", ""},
      {"bytes=-0", 416, "bytes */100", ""},
      {"bytes=99999999999999999999999-", 416, "bytes */100", ""},
      // Overlapping and touching ranges are sent as one; ranges asking for more than the file
      // together get the file once, whole.
      {"bytes=0-9,5-14", 206, "bytes 0-14/100", h.substr(0, 15)},
      {"bytes=10-19, 0-9", 206, "bytes 0-19/100", h.substr(0, 20)},
      {"bytes=0-,0-", 200, "", h},
      {"bytes=0-60,40-99", 200, "", h},
      {"bytes=-60,0-50", 200, "", h},
  };
  for (const auto& c : cases) {
    Got g = get_file("in/hundred.bin", c.range);
    EXPECT_EQ(g.status, c.status) << c.range;
    EXPECT_EQ(g.headers["content-range"], c.content_range) << c.range;
    EXPECT_EQ(g.body, c.body) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(g.headers.size(), 1u) << c.range;  // no origin, no type
    } else if (c.status == 200) {
      EXPECT_EQ(g.headers["content-length"], "100") << c.range;
    } else {
      EXPECT_EQ(g.headers["content-length"], std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(g.headers["accept-ranges"], "bytes");
      EXPECT_EQ(g.headers["access-control-expose-headers"], "content-range");
    }
  }
  // A range header with a byte outside visible ASCII counts as none.
  Got g = get_file("in/hundred.bin", "bytes=0-1\x80");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, h);
}

TEST_F(AssetTest, OneRangeIsCappedAndLargeFilesAreStreamed) {
  const std::uint64_t size = 5'000'000;
  {
    std::ofstream f(base_ / "in" / "big.mp4", std::ios::binary);
    f << std::string(
        "\0\0\0\x20"
        "ftypisom",
        12);
    f.seekp(static_cast<std::streamoff>(size - 1));
    f.put('z');
  }
  Got g = get_file("in/big.mp4", "bytes=0-");
  EXPECT_EQ(g.status, 206);
  EXPECT_EQ(g.headers["content-range"], "bytes 0-1023999/5000000");
  EXPECT_EQ(g.body.size(), 1'024'000u);
  EXPECT_EQ(g.headers["content-type"], "video/mp4");

  g = get_file("in/big.mp4", "bytes=6000000-7000000");
  EXPECT_EQ(g.status, 416);
  EXPECT_EQ(g.headers, (std::map<std::string, std::string>{{"content-range", "bytes */5000000"}}));

  // Without a range the answer holds the file's span, not its bytes.
  Request r{"GET", url_path(base_ / "in" / "big.mp4"), std::nullopt, std::nullopt};
  Answer whole = assetproto::respond(scope_, "o", r);
  ASSERT_EQ(whole.body.size(), 1u);
  EXPECT_EQ(whole.body[0].length, size);
  EXPECT_TRUE(whole.body[0].bytes.empty());
  g = carry(std::move(whole));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body.size(), size);
  EXPECT_EQ(g.body.back(), 'z');
  EXPECT_FALSE(g.headers.count("accept-ranges"));

  g = get_file("in/big.mp4", std::nullopt, "HEAD");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.headers["content-length"], "5000000");
  EXPECT_EQ(g.body, "");
}

TEST_F(AssetTest, SeveralRangesMakeAMultipartBody) {
  Got a = get_file("in/hundred.bin", "bytes=0-9,20-29");
  Got b = get_file("in/hundred.bin", "bytes=0-9,20-29");
  EXPECT_EQ(a.status, 206);
  const std::string type = a.headers["content-type"];
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_NE(type, b.headers["content-type"]);  // the counter tells them apart
  const std::string h = hundred();
  const std::string part = "\r\n--" + boundary + "\r\ncontent-type: application/octet-stream\r\n";
  EXPECT_EQ(a.body, part + "content-range: bytes 0-9/100\r\n\r\n" + h.substr(0, 10) + part +
                        "content-range: bytes 20-29/100\r\n\r\n" + h.substr(20, 10) + "\r\n--" +
                        boundary + "--\r\n");
  EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
}

TEST_F(AssetTest, TypesFromBytesAndNames) {
  write("in/empty.json", "");
  write("in/noext", "just words");
  write("in/pic.txt", "\x89PNG\r\n\x1a\nrest");
  write("in/pic.svg", "\x89PNG\r\n\x1a\nrest");  // ".svg" goes by name
  write("in/style.CSS", "a{}");
  struct Case {
    std::string rel, type;
  } cases[] = {{"in/empty.json", "application/json"},
               {"in/noext", "text/html"},
               {"in/pic.txt", "image/png"},
               {"in/pic.svg", "image/svg+xml"},
               {"in/style.CSS", "text/html"}};
  for (const auto& c : cases) EXPECT_EQ(get_file(c.rel).headers["content-type"], c.type) << c.rel;
  Got e = get_file("in/empty.json");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.headers["content-length"], "0");
  EXPECT_EQ(e.body, "");
  // A query after the path is ignored.
  EXPECT_EQ(get(url_path(base_ / "in" / "hundred.bin") + "?v=2").body, hundred());
}

TEST(AssetOrigins, OnlyThePagesOwnOriginsAreNamed) {
  auto o = assetproto::app_origins("vorn", "http://localhost:1420/");
  struct Case {
    std::optional<std::string> origin;
    std::string allowed;
  } cases[] = {
      {std::nullopt, "vorn://localhost"},
      {"vorn://localhost", "vorn://localhost"},
      {"http://vorn.localhost", "http://vorn.localhost"},
      {"https://vorn.localhost", "https://vorn.localhost"},
      {"http://localhost:1420", "http://localhost:1420"},
      {"http://localhost:1420/", "vorn://localhost"},
      {"https://evil.example", "vorn://localhost"},
      {std::string("vorn://localhost\x01", 17), "vorn://localhost"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assetproto::allowed_origin(o, c.origin), c.allowed) << c.origin.value_or("none");
}

// Whether the kernel still holds this process's end of the connection from client_port to port:
// it goes once the listener has let the connection go.
bool server_end_open(std::uint16_t port, std::uint16_t client_port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8[0-9A-F]:%X %*8[0-9A-F]:%X", &local, &remote) == 2 &&
        local == port && remote == client_port)
      return true;
  }
  return false;
}

// A connection to 127.0.0.1:port with the request sent on it.
int send_request(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return fd;
}

// Reads the first bytes of the answer to `request`, then resets the connection with most of the
// answer unread, as a media element that seeks does; the client's port.
std::uint16_t close_early(std::uint16_t port, const std::string& request) {
  const int fd = send_request(port, request);
  char buf[4096];
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(AssetHttp, AClientThatStopsReadingEndsOnlyItsOwnConnection) {
  platform::ignore_broken_pipes();  // as the program's start does
  testing_support::TempDir dir;
  const fs::path clip = dir.path() / "clip.bin";
  testing_support::put_file(clip, std::string(8 << 20, 'v'));
  ASSERT_TRUE(shell::asset_scope().allow_file(clip));
  auto base = asset_http::start(assetproto::app_origins("vorn", "http://localhost:1420/"));
  ASSERT_TRUE(base) << base.error();
  const std::string after_host = base->substr(std::strlen("http://127.0.0.1:"));
  const auto port = static_cast<std::uint16_t>(std::stoi(after_host));
  const std::string target = after_host.substr(after_host.find('/')) + url_path(clip).substr(1);
  const std::string head =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const char* range :
       {"", "Range: bytes=0-\r\n", "Range: bytes=0-9,100-2000000,3000000-\r\n"}) {
    SCOPED_TRACE(range);
    const std::uint16_t client = close_early(port, head + range + "\r\n");
    ASSERT_TRUE(media_test::eventually([&] { return !server_end_open(port, client); }));
  }
  // Still answering, whole.
  const int fd = send_request(port, head + "\r\n");
  std::string got;
  char buf[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, std::size_t{8} << 20);
}

}  // namespace
