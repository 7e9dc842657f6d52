#pragma once
// Reading documents as text (Word .docx and PDF) for the page and for chat attachments, and the
// colour-profile probe of image files.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/json.h"

namespace docread {

using json = jsonx::json;

inline constexpr const char* NO_EXT_TEXT = "У файла нет расширения — непонятно, чем его читать.";
inline constexpr const char* OLD_DOC_TEXT =
    "Старый формат .doc не читается. Пересохраните файл как .docx.";
inline constexpr const char* READ_FAILED_TEXT = "файл не прочитался: ";
inline constexpr const char* WORD_FAILED_TEXT = "Word не разобрался: ";
inline constexpr const char* NOT_PDF_TEXT = "это не похоже на PDF: ";
inline constexpr const char* PDF_FAILED_TEXT = "PDF не разобрался: ";
inline constexpr const char* SCAN_TEXT =
    "В этом PDF нет текстового слоя — похоже, это скан. Распознавание картинок приложение не "
    "делает: нужен PDF с текстом.";
inline constexpr const char* EMPTY_DOCX_TEXT = "В документе нет текста.";
inline constexpr const char* TASK_FAILED_TEXT = "разбор не запустился: ";

// The largest main document part a .docx may unpack to; a bigger one is refused before it
// fills the memory.
inline constexpr std::uint64_t MAX_DOCX_PART = 256ull << 20;
// The most elements the main part may hold; it is read as a stream, so this bounds the time.
inline constexpr std::uint64_t MAX_DOCX_NODES = 32ull << 20;

struct DocText {
  std::string text;  // tidied, never empty, holds a letter or a digit
  std::string kind;  // "pdf" or "docx"
  std::uint64_t chars = 0;
  std::uint64_t pages = 0;  // 0 for a .docx
};

// Reads the whole file and extracts its text by the extension. Blocking, keeps no state.
std::expected<DocText, std::string> read_doc_in(const std::filesystem::path& path);

// Why one member of a zip archive could not be read.
struct MemberError {
  enum class Kind : std::uint8_t { Open, NotZip, NoMember, Read, TooLarge };
  Kind kind = Kind::Read;
  std::string text;  // the system's or the archive reader's text; empty for TooLarge
};
// The member of exactly that name, unpacked whole, refused once it grows past cap bytes whatever
// its header claims (a small archive can unpack to any size).
std::expected<std::string, MemberError> zip_member_in(const std::filesystem::path& path,
                                                      const std::string& member, std::uint64_t cap);
// Trims every line, folds inner white space to one blank and runs of empty lines to one.
std::string normalise(std::string_view raw);

// Page command: {text, chars, kind, pages}.
std::expected<json, std::string> read_document(std::string path);

}  // namespace docread

// Whether an image file carries colour-space information of its own (an ICC profile, or PNG
// gamma or chromaticity without sRGB). Only headers are read.
namespace image_color_profile {

// nullopt: a read or seek failed. Each starts at the beginning of the file.
std::optional<bool> png(std::FILE* file);
std::optional<bool> jpeg(std::FILE* file);
std::optional<bool> webp(std::FILE* file);

// Page command: never fails; every failure answers false.
bool image_color_profile(std::string path);

}  // namespace image_color_profile
