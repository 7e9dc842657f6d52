// Drives the compositor for the frame tests, on the device VK_DRIVER_FILES names. Requests come
// on standard input: one byte naming the operation, a u32 payload length, the payload. Each gets
// one JSON line on the file descriptor given as the argument (standard output stays free for
// the validation layer's reports); pixel answers are followed by the bytes they announce.
//   P handle w h bytes   put_rgba            D handle          drop_source
//   S format batch       submit_frame        F                 finish the oldest frame in flight
//   W handle batch       encode, submit, wait and read the working texture (handle 0) or the
//                        frame result kept under the handle
//   C                    counters            G / O             hold the queue / let it go

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "src/render/batch.h"
#include "src/render/comp.h"
#include "test_kinds.h"

namespace {

using namespace render;
using nlohmann::json;

// Small numbers for objects by identity; a weak reference keeps each control block, so no later
// object can be mistaken for an earlier one at the same address.
template <typename T>
class Ids {
 public:
  // weak_ptr has no equality, so the search asks owner_before in both directions: when neither
  // comes before the other, both share one control block. An unseen object takes the next index,
  // so numbers follow the order of first sight.
  int of(const std::shared_ptr<T>& p) {
    for (std::size_t i = 0; i < seen_.size(); ++i)
      if (!seen_[i].owner_before(p) && !p.owner_before(seen_[i])) return static_cast<int>(i);
    seen_.push_back(p);
    return static_cast<int>(seen_.size() - 1);
  }
  // Expired entries are skipped, not erased, because erasing one would renumber those after it:
  // with three objects seen and the second gone, the answer is 0 and 2.
  std::vector<int> alive() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < seen_.size(); ++i)
      if (!seen_[i].expired()) out.push_back(static_cast<int>(i));
    return out;
  }

 private:
  std::vector<std::weak_ptr<T>> seen_;
};

// A payload too short for the field reads as 0 instead of running past the end. The copy also
// frees the offset from alignment and takes the host's byte order.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

FILE* answers = nullptr;

void answer(const json& j, std::span<const std::uint8_t> bytes = {}) {
  // dump() escapes line breaks inside strings, so the one added here ends the line, and a reader
  // can split on it before taking the raw bytes.
  const std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), answers);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), answers);
  // Without the flush the answer could sit in the stream's buffer while the requester waits for it
  // before sending more.
  std::fflush(answers);
}

std::expected<comp::Frame, std::string> parse(std::span<const std::uint8_t> body) {
  auto parts = comp::split_batch(body);
  if (!parts) return std::unexpected(parts.error());
  return comp::frame_from_parts(parts->words, parts->uniforms, parts->tables, parts->images);
}

}  // namespace

int main(int argc, char** argv) {
  answers = argc > 1 ? fdopen(std::atoi(argv[1]), "wb") : nullptr;
  if (!answers) {
    std::fprintf(stderr, "usage: vorn_frame_driver ANSWER_FD\n");
    return 2;
  }
  auto gpu_made = Gpu::new_for_export();
  if (!gpu_made) {
    std::fprintf(stderr, "%s\n", gpu_made.error().c_str());
    return 1;
  }
  Gpu gpu = std::move(*gpu_made);
  auto kit_made = fx::Kit::create(gpu);
  if (!kit_made) {
    std::fprintf(stderr, "%s\n", kit_made.error().c_str());
    return 1;
  }
  fx::Kit kit = std::move(*kit_made);
  test_kinds::install(kit);
  Comp comp;
  std::deque<comp::InFlight> flights;
  Buffer spare;
  Ids<BufferObj> buffers;
  Ids<TextureObj> textures;
  Gate gate;

  std::vector<std::uint8_t> req;
  while (true) {
    std::uint8_t head[5];
    // A short header or payload ends the session, since the request boundaries would be lost after
    // it.
    if (std::fread(head, 1, 5, stdin) != 5) break;
    std::uint32_t n = 0;
    std::memcpy(&n, head + 1, 4);
    req.resize(n);
    if (n && std::fread(req.data(), 1, n, stdin) != n) break;
    const char op = static_cast<char>(head[0]);
    const auto payload = [&](std::size_t from) { return std::span(req).subspan(from); };
    switch (op) {
      case 'P': {
        auto r = comp.put_rgba(gpu, u32_at(req, 0), u32_at(req, 4), u32_at(req, 8), payload(12));
        answer(r ? json{{"ok", true}} : json{{"error", r.error()}});
        break;
      }
      case 'D':
        comp.drop_source(u32_at(req, 0));
        answer({{"ok", true}});
        break;
      case 'S': {
        auto frame = parse(payload(4));
        if (!frame) {
          answer({{"error", frame.error()}});
          break;
        }
        auto f = comp::submit_frame(gpu, kit, comp, *frame, u32_at(req, 0), std::move(spare));
        // Cleared whatever the call did with it, so one buffer is not offered to a second
        // submission while the first still fills it.
        spare = nullptr;
        if (!f) {
          answer({{"error", f.error()}});
          break;
        }
        answer({{"ok", true}, {"buffer", buffers.of(f->read.buffer)}});
        flights.push_back(std::move(*f));
        break;
      }
      case 'F': {
        if (flights.empty()) {
          answer({{"error", "nothing in flight"}});
          break;
        }
        comp::InFlight f = std::move(flights.front());
        flights.pop_front();
        // Gathered before finish_frame, since f is moved into that call and its buffer can no
        // longer be counted on afterwards.
        const json about = {{"kind", f.kind},
                            {"row_bytes", f.row_bytes},
                            {"pixel_bytes", f.pixel_bytes},
                            {"buffer_size", f.read.buffer->size},
                            {"buffer", buffers.of(f.read.buffer)}};
        auto done = comp::finish_frame(gpu, std::move(f));
        if (!done) {
          answer({{"error", done.error()}});
          break;
        }
        // Replaces an earlier spare that no S has used, and does so before buffers_alive is taken
        // below, so a displaced buffer is no longer counted if nothing else holds it.
        spare = done->buffer;
        json j = about;
        std::span<const std::uint8_t> bytes;
        if (auto* b = std::get_if<std::vector<std::uint8_t>>(&done->pixels)) {
          bytes = *b;
          j["floats"] = false;
        } else {
          const auto& v = std::get<std::vector<float>>(done->pixels);
          // Floats go out as their raw bytes, 4 each: 6 values are announced as 24 bytes. The span
          // views done->pixels, which lives until the answer is written.
          bytes = std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4);
          j["floats"] = true;
          j["values"] = v.size();
        }
        j["bytes"] = bytes.size();
        j["buffers_alive"] = buffers.alive();
        answer(j, bytes);
        break;
      }
      case 'W': {
        auto frame = parse(payload(4));
        if (!frame) {
          answer({{"error", frame.error()}});
          break;
        }
        const std::uint32_t handle = u32_at(req, 0);
        // Each answer below is preceded by res.finish(), on the failing paths too; on success it
        // waits until the texture has been read back.
        fx::Res res(comp.pool, comp.sources);
        auto enc = gpu.device.create_encoder().value();
        auto work = comp::encode_frame(gpu, kit, *frame, enc, res);
        if (!work) {
          res.finish();
          answer({{"error", work.error()}});
          break;
        }
        Texture t = handle ? res.handle(handle) : *work;
        // A handle with no texture stops here before the submission, as || skips its right side;
        // both failures share one answer.
        if (!t || !gpu.queue.submit(std::move(enc))) {
          res.finish();
          answer({{"error", "nothing to read"}});
          break;
        }
        auto bytes = fx::read_texture_blocking(gpu, t, bytes_per_pixel(t->format));
        res.finish();
        if (!bytes) {
          answer({{"error", bytes.error()}});
          break;
        }
        answer({{"format", format_name(t->format)},
                {"label", t->label},
                {"width", t->width},
                {"height", t->height},
                {"bytes", bytes->size()}},
               *bytes);
        break;
      }
      case 'C': {
        // An explicit object, so that having no sources prints {} and not null.
        json sources = json::object();
        // A texture is numbered when a C first sees it; a different number under the same handle
        // later means another texture took its place.
        for (const auto& [h, t] : comp.sources) sources[std::to_string(h)] = textures.of(t);
        answer({{"made", comp.pool.made()},
                {"reused", comp.pool.reused()},
                {"objects", gpu.device.objects_made()},
                {"submitted", gpu.device.submitted()},
                {"modules", kit.modules_built()},
                {"pipelines", kit.pipelines_built()},
                {"buffers_alive", buffers.alive()},
                {"sources", sources}});
        break;
      }
      case 'G': {
        gate = gpu.device.create_gate().value();
        auto enc = gpu.device.create_encoder().value();
        enc.wait_for(gate);
        auto v = gpu.queue.submit(std::move(enc));
        answer(v ? json{{"ok", true}} : json{{"error", v.error()}});
        break;
      }
      case 'O':
        if (gate) gate->open();
        gate = nullptr;
        answer({{"ok", true}});
        break;
      // The payload has already been read, so the stream stays in step for the next request.
      default:
        answer({{"error", std::string("unknown operation ") + op}});
    }
  }
  // Work queued behind a shut gate cannot finish by itself, so the gate opens before the device
  // and the rest are destroyed.
  if (gate) gate->open();
  return 0;
}
