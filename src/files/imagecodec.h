#pragma once
// The picture codecs: PNG, JPEG, GIF and WebP decoded row by row, JPEG and PNG encoded. They live
// in the module libvorn-image.so (image_module.*), so a start maps none of their libraries.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace imagecodec {

// A picture whose header states more pixels than this is never decoded: a small file may claim,
// and fill, any amount of memory.
inline constexpr std::uint64_t MAX_PIXELS = 100'000'000;

// The decoded rows: grey, grey and alpha, RGB or RGBA (1 to 4 samples a pixel) of 8 or 16 bits,
// 16-bit samples in the machine's own byte order.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  std::uint8_t depth = 8;
  bool alpha() const { return channels == 2 || channels == 4; }
};

// Takes a decoded picture row by row, top to bottom.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Told the layout before any row; false ends the decoding there.
  virtual bool begin(const Layout& layout) = 0;
  virtual void row(const void* samples) = 0;
};

enum class Decoded : std::uint8_t { Whole, Stopped };

// Decodes a PNG, a JPEG, the first frame of a GIF (on its logical screen, always with alpha) or
// a still WebP, told apart by content. A picture whose data end early or break is an error, as
// is one past MAX_PIXELS; rows already handed on are then to be dropped.
std::expected<Decoded, std::string> decode(std::string_view bytes, RowSink& sink);

// 8-bit pixels, rows one after another: 3 samples (RGB) or 4 (RGBA) a pixel.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;
  std::string pixels;
};

// A baseline JPEG of the quality from RGB; a PNG from RGB or RGBA. Neither carries metadata (no
// EXIF, no colour profile, no text).
std::expected<std::string, std::string> encode_jpeg(const Raster& rgb, int quality);
std::expected<std::string, std::string> encode_png(const Raster& pixels);

}  // namespace imagecodec
