#pragma once
// The full character database (ICU) in the module libvorn-unicode.so, loaded the first time text
// other than ASCII needs a mapping, so a start maps none of ICU.

#include "src/core/text.h"

namespace platform {

// The module's tables, loaded once; nullptr when it does not load. The program hands this to
// text::set_unicode_database.
const text::UnicodeDatabase* unicode_database();

}  // namespace platform

extern "C" const text::UnicodeDatabase* vorn_unicode_api();
