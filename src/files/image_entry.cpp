// The picture module's one entry point.
#include "src/files/image_module.h"

namespace {

const image_module::Api kApi{&imagecodec::decode, &imagecodec::encode_jpeg,
                             &imagecodec::encode_png};

}  // namespace

extern "C" __attribute__((visibility("default"))) const image_module::Api* vorn_image_api() {
  return &kApi;
}
