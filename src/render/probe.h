#pragma once
// Read-back of a texture into main memory: the copy into a mappable buffer whose rows are padded
// to 256 bytes, the mapping once the device is done, the rows returned tightly packed, top row
// first. The blocking form does it all in one call; the split form records the copy into a
// frame's own encoder when the frame is submitted and takes the rows one frame later.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/render/core.h"

namespace render::fx {

// Row sizes in 64-bit arithmetic: a 16384 × 16384 texture at 16 bytes a pixel needs 4 GiB.
struct RowLayout {
  std::uint64_t unpadded = 0;
  std::uint64_t padded = 0;
  std::uint64_t size = 0;
};
RowLayout row_layout(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel);

// Blocks until the bytes are in main memory. Errors: the buffer's creation text, "poll: {}",
// "receiving on a closed channel", "map: {}", "map range: {}".
std::expected<std::vector<std::uint8_t>, std::string> read_texture_blocking(
    Gpu& gpu, const Texture& texture, std::uint32_t bytes_per_pixel);

// The one message of a mapping: sent by the map callback, received by the reader.
struct MapChannel {
  std::optional<std::expected<void, std::string>> status;
  bool closed = false;
};

struct PendingRead {
  Buffer buffer;
  RowLayout layout;
  std::uint32_t height = 0;
  std::uint64_t submission = 0;
  std::shared_ptr<MapChannel> channel;
};

struct FinishedRead {
  std::vector<std::uint8_t> bytes;
  Buffer buffer;
};

// Records the copy into `encoder` before its submission; `spare` is used when it has the size
// needed, else a buffer `label` is made.
std::expected<PendingRead, std::string> record_read(Gpu& gpu, Encoder& encoder,
                                                    const Texture& texture,
                                                    std::uint32_t bytes_per_pixel, Buffer spare,
                                                    std::string_view label);
// After the submission that holds the copy: asks for the buffer's mapping.
void request_map(Gpu& gpu, PendingRead& read, std::uint64_t submission);
// Waits for that submission only and returns the rows with the buffer, for the next frame. The
// rows go into `reuse` (an earlier frame's bytes): a frame-sized allocation made anew each frame
// costs more than the copy, since the allocator hands such blocks back to the system.
std::expected<FinishedRead, std::string> finish_read(Gpu& gpu, PendingRead&& read,
                                                     std::vector<std::uint8_t> reuse = {});
// As finish_read, the rows copied into `out`, which holds exactly unpadded row × height bytes;
// the buffer comes back for the next frame.
std::expected<Buffer, std::string> finish_read_into(Gpu& gpu, PendingRead&& read,
                                                    std::span<std::uint8_t> out);

}  // namespace render::fx
