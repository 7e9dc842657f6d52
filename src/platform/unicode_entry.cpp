// The Unicode module's one entry point: ICU's case mappings, composition and properties.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "src/platform/unicode.h"

namespace {

// ICU replaces malformed UTF-8 with U+FFFD instead of failing.
icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string utf8_of(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = unicode(s);
  u.toLower(icu::Locale::getRoot());
  return utf8_of(u);
}

std::string to_upper(std::string_view s) {
  icu::UnicodeString u = unicode(s);
  // The result can be longer than the input: ß becomes SS.
  u.toUpper(icu::Locale::getRoot());
  return utf8_of(u);
}

// On an ICU error the input comes back unchanged. The normalizer is ICU's shared instance and must
// not be deleted.
std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString out = normalizer->normalize(unicode(s), status);
  if (U_FAILURE(status)) return std::string(s);
  return utf8_of(out);
}

// Counts 5 and Roman numeral signs as well as letters, but not the underscore.
bool is_word_char(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

// Filled by position: the compiler would not notice to_lower and to_upper swapped.
const text::UnicodeDatabase kApi{&to_lower, &to_upper, &nfc, &is_word_char};

}  // namespace

extern "C" __attribute__((visibility("default"))) const text::UnicodeDatabase* vorn_unicode_api() {
  return &kApi;
}
