// Drives the chat attachments from a test script: one JSON request per line on stdin, one JSON
// answer per line on stdout. The picture and document modules are loaded as the program loads
// them.

#include <iostream>
#include <string>

#include "src/ai/attach.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"

namespace {

using jsonx::json;

// `op` picks the call. Members the script leaves out take a default, and the two load ops hand a
// null JSON value to the loader instead. An unknown op is still answered, so a script that reads
// one line per request does not hang.
json answer(const json& step) {
  const std::string op = step.value("op", "");
  json out = json::object();
  if (op == "load") {
    out["record"] = llm::load_attachment(step.contains("file") ? step["file"] : json());
  } else if (op == "loads") {
    out["messages"] = llm::load_attachments(step.contains("messages") ? step["messages"] : json());
  } else if (op == "fits") {
    out["fits"] = llm::fits_run();
  } else if (op == "key") {
    out["key"] = llm::attach_cache_key(step.value("path", ""), step.value("size", 0ull),
                                       step.value("side", 0u));
  } else if (op == "cached") {
    auto hit = llm::attach_cache_get(step.value("key", ""));
    out["hit"] = hit.has_value();
    // `mime` and `b64` are present only on a hit, so a script has to look at `hit` first.
    if (hit) {
      out["mime"] = hit->mime;
      out["b64"] = hit->b64;
    }
  } else if (op == "fit") {
    auto bytes = storage::read_bytes(step.value("path", ""));
    if (!bytes) {
      out["error"] = storage::os_error(bytes.error());
      return out;
    }
    auto picture = llm::fit_image(step.value("mime", ""), *bytes, step.value("side", 1024u));
    out["mime"] = picture.mime;
    out["b64"] = text::base64_encode(picture.bytes);
  } else {
    out["error"] = "unknown op " + op;
  }
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // Exceptions are switched off for parsing: a broken line comes back as a discarded value, is
    // answered with an error, and the loop goes on.
    const json step = json::parse(line, nullptr, false);
    const json out = step.is_discarded() ? json{{"error", "not JSON"}} : answer(step);
    // Flushed line by line, since the script may wait for this answer before it sends its next
    // request.
    std::cout << jsonx::dump(out) << '\n' << std::flush;
  }
  return 0;
}
