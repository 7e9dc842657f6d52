// The document module's one entry point.
#include "src/files/docs_module.h"

namespace {

const docs_module::Api kApi{&docread::read_document, &image_color_profile::image_color_profile,
                            &docx::docx_write};

}  // namespace

extern "C" __attribute__((visibility("default"))) const docs_module::Api* vorn_docs_api() {
  return &kApi;
}
