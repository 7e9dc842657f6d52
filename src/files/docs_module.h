#pragma once
// The document readers and the DOCX writer (libzip, libxml2, poppler) live in the module
// libvorn-docs.so, loaded on the first command that needs them; these are the program's entry
// points into it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "src/files/docread.h"
#include "src/files/docx.h"

namespace docs_module {

struct Api {
  std::expected<docread::json, std::string> (*read_document)(std::string path);
  bool (*image_color_profile)(std::string path);
  std::expected<void, std::string> (*docx_write)(std::string path, docx::DocxDoc doc);
  std::expected<docread::DocText, std::string> (*read_doc_in)(const std::filesystem::path& path);
  std::expected<std::string, docread::MemberError> (*zip_member_in)(
      const std::filesystem::path& path, const std::string& member, std::uint64_t cap);
};

// Page commands, as docread::read_document, image_color_profile::image_color_profile and
// docx::docx_write; a module that cannot be loaded fails the command with the reason.
std::expected<docread::json, std::string> read_document(std::string path);
bool image_color_profile(std::string path);
std::expected<void, std::string> docx_write(std::string path, docx::DocxDoc doc);
// As docread's, for chat attachments; a module that cannot be loaded fails with the reason (a
// member read then fails as Open).
std::expected<docread::DocText, std::string> read_doc_in(const std::filesystem::path& path);
std::expected<std::string, docread::MemberError> zip_member_in(const std::filesystem::path& path,
                                                               const std::string& member,
                                                               std::uint64_t cap);

}  // namespace docs_module

extern "C" const docs_module::Api* vorn_docs_api();
