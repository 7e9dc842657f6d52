#pragma once
// The server-sent-events splitter: chunks of an event stream in, the payloads of every block
// completed so far out.

#include <string>
#include <string_view>
#include <vector>

namespace sse {

class SseReader {
 public:
  // The payloads of the blocks this chunk completes, in stream order; the rest is kept.
  std::vector<std::string> push(std::string_view chunk);

 private:
  std::string buffer_;  // the undelivered tail; never holds "\r\n"
  // Where the search for the next blank line resumes, so each byte is scanned once.
  std::size_t scanned_ = 0;
};

}  // namespace sse
