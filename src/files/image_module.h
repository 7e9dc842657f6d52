#pragma once
// The picture codecs (libpng, libjpeg-turbo, giflib, libwebp) live in the module
// libvorn-image.so, loaded on the first picture that needs them; these are the program's entry
// points into it.

#include <expected>
#include <string>
#include <string_view>

#include "src/files/imagecodec.h"

namespace image_module {

struct Api {
  std::expected<imagecodec::Decoded, std::string> (*decode)(std::string_view bytes,
                                                            imagecodec::RowSink& sink);
  std::expected<std::string, std::string> (*encode_jpeg)(const imagecodec::Raster& rgb,
                                                         int quality);
  std::expected<std::string, std::string> (*encode_png)(const imagecodec::Raster& pixels);
};

// As imagecodec's; a module that cannot be loaded fails each with the reason.
std::expected<imagecodec::Decoded, std::string> decode(std::string_view bytes,
                                                       imagecodec::RowSink& sink);
std::expected<std::string, std::string> encode_jpeg(const imagecodec::Raster& rgb, int quality);
std::expected<std::string, std::string> encode_png(const imagecodec::Raster& pixels);

}  // namespace image_module

extern "C" const image_module::Api* vorn_image_api();
