#include "src/net/sse.h"

#include "src/core/text.h"

namespace sse {
namespace {

// The "data:" lines of one block, joined by line feeds, each value without its leading space.
std::string payload_of(std::string_view block) {
  std::string out;
  while (true) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      while (!value.empty()) {
        const text::Utf8Step step = text::decode_utf8_at(value, 0);
        if (!step.ok || !text::is_unicode_space(step.c)) break;
        value.remove_prefix(step.len);
      }
      if (!out.empty()) out += '\n';
      out.append(value);
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> SseReader::push(std::string_view chunk) {
  // A pair split across chunks: the buffer's last "\r" meets this chunk's first "\n".
  if (!buffer_.empty() && buffer_.back() == '\r' && chunk.starts_with('\n')) {
    buffer_.back() = '\n';
    chunk.remove_prefix(1);
  }
  // Copied in runs between "\r\n" pairs, each pair becoming its "\n".
  while (true) {
    const std::size_t pair = chunk.find("\r\n");
    if (pair == std::string_view::npos) break;
    buffer_.append(chunk.substr(0, pair));
    chunk.remove_prefix(pair + 1);
  }
  buffer_.append(chunk);
  std::vector<std::string> out;
  std::size_t start = 0;
  // A pair may begin at the old tail's last byte, or one earlier when a split pair was joined.
  std::size_t at = scanned_ > 2 ? scanned_ - 2 : 0;
  while (true) {
    const std::size_t pair = buffer_.find("\n\n", at);
    if (pair == std::string::npos) break;
    std::string payload = payload_of(std::string_view(buffer_).substr(start, pair - start));
    if (!payload.empty()) out.push_back(std::move(payload));
    start = at = pair + 2;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  return out;
}

}  // namespace sse
