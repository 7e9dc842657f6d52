#pragma once
// The reuse pool of one export: textures by format, size and usage, uniform and storage buffers
// by size. Whatever a frame took comes back once the frame is submitted (or sooner) and is handed
// out again, last in first out, so a steady-state frame creates no GPU object. Nothing is freed
// during an export; `trim` empties the pool at its end. Used by the export thread alone.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/render/core.h"

namespace render {

struct TexKey {
  Format format = Format::Rgba8Unorm;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t usage = 0;
  bool operator==(const TexKey&) const = default;
};

// Hashes with a key drawn once per process, so no outside input can pick colliding keys.
struct TexKeyHash {
  std::size_t operator()(const TexKey& key) const;
};
struct SizeHash {
  std::size_t operator()(std::uint64_t size) const;
};

class Pool;

// What one frame's passes took from the pool.
struct Taken {
  std::vector<Texture> textures;
  std::vector<Buffer> uniforms;
  std::vector<Buffer> storages;
  // Hands everything back, textures in list order.
  void give_back(Pool& pool) &&;
};

class Pool {
 public:
  // A texture of that format, size (a zero side becomes 1) and usage; a new one carries the
  // label, a reused one keeps its own. Errors as `Device::create_texture`.
  std::expected<Texture, std::string> texture(Gpu& gpu, std::uint32_t width, std::uint32_t height,
                                              Format format, std::uint32_t usage,
                                              std::string_view label);
  void put(Texture texture);
  // A uniform buffer "vorn-uni" holding exactly these bytes (written through the queue).
  std::expected<Buffer, std::string> uniform(Gpu& gpu, std::span<const std::uint8_t> bytes);
  // A storage buffer "vorn-fx-iir" of that size; its contents are whatever it held.
  std::expected<Buffer, std::string> storage(Gpu& gpu, std::uint64_t size);
  void put_uniform(Buffer buffer);
  void put_storage(Buffer buffer);
  // Drops every free object; `made` and `reused` keep counting.
  void trim();

  // Textures and buffers created so far, requests served from the pool, and the estimated bytes
  // of textures created since the last trim (16, 8 or 4 a pixel by format).
  std::uint64_t made() const { return made_; }
  std::uint64_t reused() const { return reused_; }
  std::uint64_t texture_bytes() const { return texture_bytes_; }

 private:
  std::unordered_map<TexKey, std::vector<Texture>, TexKeyHash> textures_;
  std::unordered_map<std::uint64_t, std::vector<Buffer>, SizeHash> uniforms_;
  std::unordered_map<std::uint64_t, std::vector<Buffer>, SizeHash> storages_;
  std::uint64_t made_ = 0;
  std::uint64_t reused_ = 0;
  std::uint64_t texture_bytes_ = 0;
};

}  // namespace render
