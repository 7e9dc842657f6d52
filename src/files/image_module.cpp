/*
 * Forwards each picture call through a table of function pointers taken from a shared library on
 * first use. The outcome of that single load, table or error text, is shared by the three calls,
 * which pass their arguments on unchanged or return the load error behind a fixed prefix.
 */
#include "src/files/image_module.h"

#include "src/platform/module.h"

namespace image_module {
namespace {

constexpr const char* kNotLoaded = "модуль картинок не загрузился: ";

std::expected<const Api*, std::string> api() {
  // A function-local static, so concurrent first calls load once; a failure is kept as well and
  // not tried again.
  static const std::expected<const Api*, std::string> loaded =
      []() -> std::expected<const Api*, std::string> {
    auto got = platform::load_module("libvorn-image.so", "vorn_image_api", "VORN_IMAGE_MODULE");
    if (!got) return std::unexpected(got.error());
    return static_cast<const Api*>(*got);
  }();
  return loaded;
}

}  // namespace

std::expected<imagecodec::Decoded, std::string> decode(std::string_view bytes,
                                                       imagecodec::RowSink& sink) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->decode(bytes, sink);
}

std::expected<std::string, std::string> encode_jpeg(const imagecodec::Raster& rgb, int quality) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->encode_jpeg(rgb, quality);
}

std::expected<std::string, std::string> encode_png(const imagecodec::Raster& pixels) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->encode_png(pixels);
}

}  // namespace image_module
