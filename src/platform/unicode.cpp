/*
 * Loads the ICU module on the first call and keeps the outcome; after a failed load every call
 * gives nullptr.
 */
#include "src/platform/unicode.h"

#include "src/platform/module.h"

namespace platform {

const text::UnicodeDatabase* unicode_database() {
  static const text::UnicodeDatabase* const loaded = []() -> const text::UnicodeDatabase* {
    auto got = load_module("libvorn-unicode.so", "vorn_unicode_api", "VORN_UNICODE_MODULE");
    return got ? static_cast<const text::UnicodeDatabase*>(*got) : nullptr;
  }();
  return loaded;
}

}  // namespace platform
