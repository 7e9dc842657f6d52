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
  // What is held after the last completed block (line ends already LF): for a body that never
  // held a block, the whole of it so far.
  std::string_view held() const { return buffer_; }

 private:
  std::string buffer_;  // the undelivered tail; never holds "\r\n"
  // Where the search for the next blank line resumes, so each byte is scanned once.
  std::size_t scanned_ = 0;
};

// A tool call of a streamed answer while its pieces arrive.
struct PartCall {
  std::string id;
  std::string name;
  std::string args;  // the argument text pieces joined
};

}  // namespace sse
