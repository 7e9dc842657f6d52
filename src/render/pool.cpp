/*
 * Keeps idle GPU objects in per-key stacks: a request pops the newest match or creates an object,
 * and a put pushes it back under the key read from the object itself. Objects in use are not
 * tracked here; `Taken` lists them for a frame and returns them together. Keys match exactly, so a
 * larger object never serves a smaller request.
 */
#include "src/render/pool.h"

#include <algorithm>
#include <random>

namespace render {
namespace {

// Drawn on first use and then fixed, as a changing key would make stored entries unfindable. Two
// draws supply the high and low 32 bits.
std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd();
  }();
  return key;
}

// splitmix64's finaliser over the keyed value.
std::uint64_t mix(std::uint64_t x) {
  // The sum and products wrap modulo 2^64 by design. Each step can be undone, so different inputs
  // give different 64-bit results.
  x += process_key() + 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Widened before multiplying, so large sizes do not overflow 32 bits. 1920 × 1080 in Rgba16Float
// counts 16,588,800 bytes.
std::uint64_t estimate(Format format, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t per = format == Format::Rgba32Float   ? 16
                            : format == Format::Rgba16Float ? 8
                                                            : 4;
  return std::uint64_t(width) * height * per;
}

// Null means nothing is idle under the key. An emptied stack stays in the map for the next put.
template <typename Map, typename Key>
typename Map::mapped_type::value_type take_last(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.empty()) return nullptr;
  auto out = std::move(it->second.back());
  it->second.pop_back();
  return out;
}

}  // namespace

std::size_t TexKeyHash::operator()(const TexKey& k) const {
  // Width and height are mixed before the rest is folded in, so usage and format bits do not
  // simply cancel against the size.
  return mix(mix((std::uint64_t(k.width) << 32) | k.height) ^
             ((std::uint64_t(k.usage) << 8) | static_cast<std::uint64_t>(k.format)));
}

std::size_t SizeHash::operator()(std::uint64_t size) const {
  return mix(size);
}

std::expected<Texture, std::string> Pool::texture(Gpu& gpu, std::uint32_t width,
                                                  std::uint32_t height, Format format,
                                                  std::uint32_t usage, std::string_view label) {
  // Clamped before the lookup, so the key agrees with the one `put` later reads from the texture.
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (auto t = take_last(textures_, TexKey{format, width, height, usage})) {
    ++reused_;
    return t;
  }
  auto made = gpu.device.create_texture(label, width, height, format, usage);
  if (!made) return made;
  ++made_;
  texture_bytes_ += estimate(format, width, height);
  return made;
}

void Pool::put(Texture texture) {
  // The key is built before the move empties the handle, so the texture must not be null.
  // Duplicates are not detected: each put must match one take.
  const TexKey key{texture->format, texture->width, texture->height, texture->usage};
  textures_[key].push_back(std::move(texture));
}

std::expected<Buffer, std::string> Pool::uniform(Gpu& gpu, std::span<const std::uint8_t> bytes) {
  Buffer buffer = take_last(uniforms_, std::uint64_t(bytes.size()));
  if (buffer) {
    ++reused_;
  } else {
    auto made = gpu.device.create_buffer("vorn-uni", bytes.size(),
                                         buffer_usage::UNIFORM | buffer_usage::COPY_DST);
    if (!made) return made;
    ++made_;
    buffer = std::move(*made);
  }
  // After a failed write the buffer is released, not returned to the pool.
  if (auto w = gpu.queue.write_buffer(buffer, 0, bytes); !w) return std::unexpected(w.error());
  return buffer;
}

std::expected<Buffer, std::string> Pool::storage(Gpu& gpu, std::uint64_t size) {
  if (auto b = take_last(storages_, size)) {
    ++reused_;
    return b;
  }
  auto made = gpu.device.create_buffer("vorn-fx-iir", size, buffer_usage::STORAGE);
  if (!made) return made;
  ++made_;
  return made;
}

void Pool::put_uniform(Buffer buffer) {
  // Read first, since the move below leaves `buffer` null.
  const auto size = buffer->size;
  uniforms_[size].push_back(std::move(buffer));
}

void Pool::put_storage(Buffer buffer) {
  const auto size = buffer->size;
  storages_[size].push_back(std::move(buffer));
}

// Only idle objects are dropped; one still held elsewhere lives on and may be put back later.
void Pool::trim() {
  textures_.clear();
  uniforms_.clear();
  storages_.clear();
  texture_bytes_ = 0;
}

void Taken::give_back(Pool& pool) && {
  // The moves leave null handles behind, hence the clearing below. The last texture listed is the
  // first its key hands out again.
  for (auto& t : textures) pool.put(std::move(t));
  for (auto& b : uniforms) pool.put_uniform(std::move(b));
  for (auto& b : storages) pool.put_storage(std::move(b));
  textures.clear();
  uniforms.clear();
  storages.clear();
}

}  // namespace render
