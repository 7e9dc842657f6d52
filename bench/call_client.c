// The tight client of call_bench.py: one kept-alive connection, the same small call sent again
// and again, each answer read whole before the next call goes; prints the median and the
// quartiles of the round trips in microseconds.
//
// usage: call_client PORT TOKEN NAME BODY CALLS
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// The request is formatted once and resent unchanged, so a round trip holds only the send, the
// wait and the parsing of the answer. Bytes gather in one buffer whose fill count outlives each
// call, and an answer is cut off its front once the header and the announced body are there. A
// wrong argument count exits with 2, a failed connection or an answer other than 200 with 1.
static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Compares instead of subtracting: a difference of 0.4 cast to int would be 0 and pass for equal.
static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const int calls = atoi(argv[5]);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  int one = 1;
  // Without this, Nagle's algorithm could hold a small segment back until earlier data is
  // acknowledged, and that delay would be measured.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char req[4096];
  const int n = snprintf(req, sizeof req,
                         "POST /ipc/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nx-vorn-ipc-token: %s\r\n"
                         "Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
                         argv[3], argv[2], strlen(argv[4]), argv[4]);
  double* took = malloc(sizeof(double) * (size_t)calls);
  static char in[65536];
  size_t have = 0;
  for (int i = 0; i < calls; ++i) {
    const double start = now_us();
    if (send(s, req, (size_t)n, MSG_NOSIGNAL) != n) return 1;
    for (;;) {
      // strstr needs the terminator; recv is offered one byte less than the buffer so there is
      // room for it.
      in[have] = 0;
      char* end = strstr(in, "\r\n\r\n");
      if (end) {
        if (strncmp(in, "HTTP/1.1 200", 12) != 0) {
          fprintf(stderr, "answer: %.80s\n", in);
          return 1;
        }
        char* cl = strcasestr(in, "\r\nContent-Length:");
        // 17 is the length of the line break plus "Content-Length:"; strtoul skips the space after
        // it. Without the header the body counts as empty.
        size_t body = cl ? strtoul(cl + 17, NULL, 10) : 0;
        size_t whole = (size_t)(end - in) + 4 + body;
        if (have >= whole) {
          memmove(in, in + whole, have - whole);
          have -= whole;
          break;
        }
      }
      ssize_t got = recv(s, in + have, sizeof in - 1 - have, 0);
      if (got <= 0) return 1;
      have += (size_t)got;
    }
    took[i] = now_us() - start;
  }
  qsort(took, (size_t)calls, sizeof(double), by_value);
  // With 100 calls these are the sorted entries 50, 25 and 75.
  printf("%.2f %.2f %.2f\n", took[calls / 2], took[calls / 4], took[calls * 3 / 4]);
  return 0;
}
