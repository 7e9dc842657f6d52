// Parses frame batches for a test script: the file holds records of an 8-byte little-endian
// length and that many body bytes; each is copied into an allocation of exactly its size (so a
// read past the body is a read past the allocation) and one JSON line is printed per record:
// {"error": text} or {"frame": the parsed frame}, or {"ok": true} with "brief".

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/render/batch.h"

namespace {

using nlohmann::json;

json floats(const float* v, std::size_t n) {
  return json(std::vector<float>(v, v + n));
}

json frame_json(const render::comp::Frame& f) {
  json segs = json::array();
  for (const auto& s : f.segs) {
    json passes = json::array();
    for (const auto& p : s.passes) {
      passes.push_back({{"tables", p.tables},
                        {"image", p.image ? json(*p.image) : json(nullptr)},
                        {"image_w", p.image_w},
                        {"image_h", p.image_h},
                        {"uni", floats(p.uni, 44)},
                        {"kind", p.kind},
                        {"input", p.input},
                        {"input2", p.input2},
                        {"output", p.output},
                        {"input3", p.input3},
                        {"out_w", p.out_w},
                        {"out_h", p.out_h},
                        {"handle", p.handle}});
    }
    segs.push_back({{"passes", passes},
                    {"color", floats(s.color, 4)},
                    {"kind", s.kind},
                    {"width", s.width},
                    {"height", s.height},
                    {"handle", s.handle}});
  }
  return {{"segs", segs},           {"clear", floats(f.clear, 4)},
          {"width", f.width},       {"height", f.height},
          {"frame_no", f.frame_no}, {"code8_results", f.code8_results},
          {"linear", f.linear},     {"mode", f.mode}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool brief = argc > 2 && std::string(argv[2]) == "brief";
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at + 8 <= all.size()) {
    std::uint64_t n;
    std::memcpy(&n, all.data() + at, 8);
    at += 8;
    if (n > all.size() - at) return 3;
    std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[n]);
    if (n) std::memcpy(body.get(), all.data() + at, n);
    at += n;
    json out;
    auto parts = render::comp::split_batch({body.get(), n});
    if (!parts) {
      out["error"] = parts.error();
    } else {
      auto frame = render::comp::frame_from_parts(parts->words, parts->uniforms, parts->tables,
                                                  parts->images);
      if (!frame)
        out["error"] = frame.error();
      else if (brief)
        out["ok"] = true;
      else
        out["frame"] = frame_json(*frame);
    }
    std::cout << out.dump() << '\n';
  }
  return 0;
}
