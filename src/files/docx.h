#pragma once
// The DOCX writer: a flat list of rows from the page (title, headings, paragraphs, list items,
// quotes, code, pictures with captions) becomes a minimal WordprocessingML package.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/args.h"

struct zip;
struct zip_error;

namespace docx {

struct DocxRow {
  std::string kind;
  std::uint32_t level = 0;
  bool ordered = false;
  std::string text;
  std::string data;
};

struct DocxDoc {
  std::string title;
  std::vector<DocxRow> rows;
};

inline constexpr const char* BAD_PICTURE_TEXT = "[картинка не прочиталась]";

// One paragraph of the given style with the text escaped (characters XML cannot carry dropped).
std::string para(std::string_view style, std::string_view text);
// The zip writer's own message for a failure.
std::string zip_error_text(struct zip_error* error);
std::string zip_error_text(struct zip* archive);
// The whole package as bytes, built in memory.
std::expected<std::string, std::string> build_package(const DocxDoc& doc);

// Page command: the package is written through a temporary file beside path, renamed over it only
// once complete.
std::expected<void, std::string> docx_write(std::string path, DocxDoc doc);

}  // namespace docx

namespace args {

// A row read by key (kind required) or as an array in field order.
template <>
struct Reader<docx::DocxRow> {
  static constexpr std::string_view expected = "struct DocxRow";
  static std::optional<docx::DocxRow> read(const json& v, std::string& cause);
};

// {title, rows} by key, or [title, rows].
template <>
struct Reader<docx::DocxDoc> {
  static constexpr std::string_view expected = "struct DocxDoc";
  static std::optional<docx::DocxDoc> read(const json& v, std::string& cause);
};

}  // namespace args
