#pragma once
// The project document of a project folder: which ".vornd" file to read or write, and a writer
// that proves the new document before it replaces the old one.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace storage {

// Entry name -> text; std::map keeps the names in byte order, the order of the written form.
using ProjectEntries = std::map<std::string, std::string>;

inline constexpr const char* PROJECT_UNREADABLE_TEXT = "файл проекта не перечитывается: ";
inline constexpr const char* PROJECT_DAMAGED_TEXT = "файл проекта повреждён: ";
inline constexpr const char* PROJECT_MISMATCH_TEXT = "файл проекта записался не тем, что собирали";

// The latest modified document file of the folder other than project.vornd (any case); on equal
// times the one listed first. Nothing when the folder cannot be listed or holds none.
std::optional<std::filesystem::path> newest_project_file(const std::filesystem::path& folder);
// The folder's document to read: a differently named one before project.vornd.
std::optional<std::filesystem::path> project_file_of(const std::filesystem::path& folder);
// Where a document for the given path (which need not exist) belongs.
std::filesystem::path project_file_target(const std::filesystem::path& folder,
                                          const std::filesystem::path& given);
// The document to read for the given path.
std::optional<std::filesystem::path> resolve_project_file(const std::filesystem::path& folder,
                                                          const std::filesystem::path& given);

// Writes the entries, plus the extra entries of the previous document (the target when no
// previous path is given) that they do not name, and answers what was written. The new file is
// flushed, read back and compared before it is renamed over the target, so on any failure the
// old document stays.
std::expected<ProjectEntries, std::string> write_project_file(
    const std::filesystem::path& target, const ProjectEntries& entries,
    const std::optional<std::filesystem::path>& previous = std::nullopt);

// A document's content: one JSON object whose every member is a text; the error is the JSON
// reader's description of the fault.
std::expected<ProjectEntries, std::string> parse_project_document(std::string_view bytes);
// The compact form a document is written in, members in byte order.
std::string project_document_bytes(const ProjectEntries& entries);

// For tests: called with the temporary file's path after its flush, before it is read back.
void set_project_read_back_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace storage

namespace project {

// True for the entries of a project document that the project code does not own itself (all but
// "manifest.json", "elements.json", "media.json", "items.json" and "areas/…"), which a rewrite
// carries over from the previous document.
bool is_extra_entry(std::string_view name);

}  // namespace project
