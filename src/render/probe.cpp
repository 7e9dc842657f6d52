/*
 * Copies a texture into a buffer the host can read and hands back its rows without padding. The
 * steps run in a fixed order: record_read puts the copy into an encoder, the caller submits that
 * encoder, request_map ties the buffer to the submission number, and finish_read or
 * finish_read_into waits for that submission and copies the rows out. PendingRead carries the
 * buffer, layout and submission between the steps, and MapChannel carries the mapping's result
 * from the device's callback to the reader. read_texture_blocking runs the whole chain in one
 * call.
 */
#include "src/render/probe.h"

#include <cstring>
#include <memory>

namespace render::fx {
namespace {

constexpr std::uint64_t kRowAlign = 256;

// Closes the channel when the callback is dropped without having sent.
struct MapSender {
  std::shared_ptr<MapChannel> channel;
  bool sent = false;
  ~MapSender() {
    if (!sent) channel->closed = true;
  }
};

std::expected<void, std::string> check_pixel_size(const Texture& texture, std::uint32_t bpp) {
  if (bytes_per_pixel(texture->format) == bpp) return {};
  return std::unexpected("чтение " + texture->label + ": " + std::to_string(bpp) +
                         " Б на пиксель, у " + std::string(format_name(texture->format)) + " " +
                         std::to_string(bytes_per_pixel(texture->format)));
}

}  // namespace

RowLayout row_layout(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel) {
  RowLayout l;
  l.unpadded = std::uint64_t(width) * bytes_per_pixel;
  // Rounds up to the next multiple of 256: a row of 100 pixels at 4 bytes is 400 bytes, (400 +
  // 255) / 256 = 2, so the padded row is 512 bytes.
  l.padded = (l.unpadded + kRowAlign - 1) / kRowAlign * kRowAlign;
  l.size = l.padded * height;
  return l;
}

std::expected<PendingRead, std::string> record_read(Gpu& gpu, Encoder& encoder,
                                                    const Texture& texture,
                                                    std::uint32_t bytes_per_pixel, Buffer spare,
                                                    std::string_view label) {
  if (auto ok = check_pixel_size(texture, bytes_per_pixel); !ok) return std::unexpected(ok.error());
  PendingRead read;
  read.layout = row_layout(texture->width, texture->height, bytes_per_pixel);
  read.height = texture->height;
  // Only an exact size match reuses the spare; after a change of texture size it is dropped and a
  // new buffer is made.
  if (spare && spare->size == read.layout.size) {
    read.buffer = std::move(spare);
  } else {
    auto made = gpu.device.create_buffer(label, read.layout.size,
                                         buffer_usage::MAP_READ | buffer_usage::COPY_DST);
    if (!made) return std::unexpected(made.error());
    read.buffer = std::move(*made);
  }
  encoder.copy_texture_to_buffer(texture, read.buffer, 0, read.layout.padded);
  return read;
}

void request_map(Gpu& gpu, PendingRead& read, std::uint64_t submission) {
  read.submission = submission;
  read.channel = std::make_shared<MapChannel>();
  // std::function may copy its callable, so the copies share one sender; its destructor runs once,
  // when the last of them is gone.
  auto sender = std::make_shared<MapSender>();
  sender->channel = read.channel;
  gpu.device.map_read(read.buffer, submission, [sender](std::expected<void, std::string> status) {
    sender->channel->status = std::move(status);
    sender->sent = true;
  });
}

std::expected<Buffer, std::string> finish_read_into(Gpu& gpu, PendingRead&& read,
                                                    std::span<std::uint8_t> out) {
  const auto& l = read.layout;
  if (out.size() != l.unpadded * read.height)
    return std::unexpected("чтение: " + std::to_string(out.size()) + " Б на " +
                           std::to_string(l.unpadded * read.height));
  // The poll runs the callback set by request_map, which fills the channel, so the status can be
  // read only after it.
  if (auto polled = gpu.device.poll(read.submission); !polled)
    return std::unexpected(polled.error());
  if (!read.channel || !read.channel->status)
    return std::unexpected("receiving on a closed channel");
  if (!*read.channel->status) return std::unexpected("map: " + read.channel->status->error());
  auto range = gpu.device.mapped_range(read.buffer);
  if (!range) return std::unexpected("map range: " + result_name(range.error()));
  if (l.padded == l.unpadded) {
    std::memcpy(out.data(), *range, out.size());
  } else {
    // Drops the padding: with 400 used of 512 bytes, row 2 is read from offset 1024 and written to
    // offset 800.
    for (std::uint64_t r = 0; r < read.height; ++r)
      std::memcpy(out.data() + r * l.unpadded, *range + r * l.padded, l.unpadded);
  }
  return std::move(read.buffer);
}

std::expected<FinishedRead, std::string> finish_read(Gpu& gpu, PendingRead&& read,
                                                     std::vector<std::uint8_t> reuse) {
  FinishedRead out;
  out.bytes = std::move(reuse);
  // Sized to pass finish_read_into's exact length check; a reused vector with enough capacity is
  // not reallocated.
  out.bytes.resize(read.layout.unpadded * read.height);
  auto buffer = finish_read_into(gpu, std::move(read), out.bytes);
  if (!buffer) return std::unexpected(buffer.error());
  out.buffer = std::move(*buffer);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_texture_blocking(
    Gpu& gpu, const Texture& texture, std::uint32_t bytes_per_pixel) {
  auto encoder = gpu.device.create_encoder();
  if (!encoder) return std::unexpected(encoder.error());
  auto read = record_read(gpu, *encoder, texture, bytes_per_pixel, nullptr, "vorn-read");
  if (!read) return std::unexpected(read.error());
  auto submitted = gpu.queue.submit(std::move(*encoder));
  if (!submitted) return std::unexpected(submitted.error());
  request_map(gpu, *read, *submitted);
  auto done = finish_read(gpu, std::move(*read));
  if (!done) return std::unexpected(done.error());
  return std::move(done->bytes);
}

}  // namespace render::fx
