// The upload peer of upload_bench.py: the least an HTTP/1.1 server can do to take the same
// upload calls (upload_begin, upload_chunk, upload_finish_put) from the same client, reading
// bodies in 1 MiB blocks into one buffer and writing each to the part file. Every other call is
// answered with null at once, which makes it the one-thread server call_bench.py measures small
// calls against. One connection at a time.
//
// usage: upload_peer FOLDER   (prints "vorn-ipc http://127.0.0.1:PORT -" once listening)
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define BLOCK (1 << 20)
#define HEAD (64 << 10)

static char head[HEAD];
static size_t have;  // bytes in head[] not yet used
static char block[BLOCK];
static const char* folder;
static int uploads;

static int send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int answer(int fd, const char* body) {
  char out[8192];
  int n = snprintf(out, sizeof out,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
                   strlen(body), body);
  return send_all(fd, out, (size_t)n);
}

static const char* header(const char* h, const char* name) {
  size_t len = strlen(name);
  for (const char* p = strstr(h, "\r\n"); p && p[2] != '\r'; p = strstr(p + 2, "\r\n"))
    if (strncasecmp(p + 2, name, len) == 0 && p[2 + len] == ':') {
      p += 3 + len;
      while (*p == ' ') ++p;
      return p;
    }
  return NULL;
}

// The text value of "key" in a flat JSON object written without escapes.
static void json_text(const char* body, const char* key, char* out, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\"", key);
  const char* p = strstr(body, pat);
  out[0] = 0;
  if (!p || !(p = strchr(p + strlen(pat), '"'))) return;
  const char* e = strchr(++p, '"');
  if (!e || (size_t)(e - p) >= cap) return;
  memcpy(out, p, (size_t)(e - p));
  out[e - p] = 0;
}

static int serve(int fd) {
  for (;;) {
    char* end;
    head[have] = 0;
    while (!(end = strstr(head, "\r\n\r\n"))) {
      if (have >= HEAD - 1) return -1;
      ssize_t n = read(fd, head + have, HEAD - 1 - have);
      if (n <= 0) return -1;
      have += (size_t)n;
      head[have] = 0;
    }
    *end = 0;
    size_t head_len = (size_t)(end - head) + 4;
    const char* cl = header(head, "Content-Length");
    size_t length = cl ? strtoull(cl, NULL, 10) : 0;
    char name[64] = {0}, id[64] = {0};
    sscanf(head, "POST /ipc/%63s", name);
    const char* h = header(head, "x-upload-id");
    if (h) sscanf(h, "%63[^\r]", id);
    size_t prefix = have - head_len < length ? have - head_len : length;

    if (strcmp(name, "upload_chunk") == 0) {
      char path[4096];
      snprintf(path, sizeof path, "%s/%s.part", folder, id);
      int out = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (out < 0) return -1;
      if (prefix && write(out, head + head_len, prefix) != (ssize_t)prefix) return -1;
      for (size_t left = length - prefix; left > 0;) {
        ssize_t n = read(fd, block, left < BLOCK ? left : BLOCK);
        if (n <= 0) return -1;
        if (write(out, block, (size_t)n) != n) return -1;
        left -= (size_t)n;
      }
      close(out);
      memmove(head, head + head_len + prefix, have - head_len - prefix);
      have -= head_len + prefix;
      if (answer(fd, "null")) return -1;
      continue;
    }

    // The other calls are small: the whole body is in the head buffer.
    while (have - head_len < length) {
      if (have >= HEAD - 1) return -1;
      ssize_t n = read(fd, head + have, HEAD - 1 - have);
      if (n <= 0) return -1;
      have += (size_t)n;
    }
    char body[HEAD];
    memcpy(body, head + head_len, length);
    body[length] = 0;
    memmove(head, head + head_len + length, have - head_len - length);
    have -= head_len + length;
    if (strcmp(name, "upload_begin") == 0) {
      char path[4096], reply[128];
      snprintf(path, sizeof path, "%s/%d.part", folder, ++uploads);
      int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (out < 0) return -1;
      close(out);
      snprintf(reply, sizeof reply, "\"%d\"", uploads);
      if (answer(fd, reply)) return -1;
    } else if (strcmp(name, "upload_finish_put") == 0) {
      char dir[2048], file[256], from[4096], to[4096], reply[8192];
      json_text(body, "id", id, sizeof id);
      json_text(body, "dir", dir, sizeof dir);
      json_text(body, "name", file, sizeof file);
      mkdir(dir, 0777);
      snprintf(from, sizeof from, "%s/%s.part", folder, id);
      snprintf(to, sizeof to, "%s/%s", dir, file);
      if (rename(from, to) != 0) return -1;
      snprintf(reply, sizeof reply, "{\"path\": \"%s\", \"created\": true}", to);
      if (answer(fd, reply)) return -1;
    } else if (answer(fd, "null")) {
      return -1;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  folder = argv[1];
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, (struct sockaddr*)&a, sizeof a) || listen(s, 16) ||
      getsockname(s, (struct sockaddr*)&a, &len))
    return 1;
  printf("vorn-ipc http://127.0.0.1:%d -\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept(s, NULL, NULL);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    have = 0;
    serve(fd);
    close(fd);
  }
}
