#pragma once
// Printing the page's HTML to a PDF in the export folder through a hidden web view.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/shell/ipc.h"

namespace lib {
class App;
}

namespace pdf {

inline constexpr const char* NO_EXPORT_DIR_TEXT = "папка вывоза не завелась: ";
inline constexpr const char* SOURCE_WRITE_TEXT = "исходник печати не записался: ";
inline constexpr const char* NO_URL_TEXT = "путь исходника печати не переводится в адрес";
inline constexpr const char* NO_ANSWER_TEXT = "окно печати не отвечает: ";
inline constexpr const char* NO_ENGINE_TEXT = "движок печати недоступен";
inline constexpr const char* NO_PDF_TEXT = "движок не вернул PDF";
inline constexpr const char* TIMEOUT_TEXT = "печать не уложилась в полторы минуты";
inline constexpr const char* EMPTY_PDF_TEXT = "движок вернул пустой PDF";
inline constexpr const char* PDF_WRITE_TEXT = "PDF не записался: ";

// files/_export under the storage root, created with its missing ancestors.
std::expected<std::filesystem::path, std::string> export_dir(lib::App& app);
// The PDF's base name for the page's name: a safe file name without outer blanks or dots.
std::string safe_name(std::string_view name);
// "file://" and the absolute path, each segment percent-encoded; empty for a relative path.
std::string file_url(const std::filesystem::path& path);

// Page command; answers the PDF's path once printed. The new PDF replaces an older one of the
// same name only when the print has succeeded.
void print_html_to_pdf(shell::Responder reply, lib::App& app, std::string html, std::string name);

}  // namespace pdf
