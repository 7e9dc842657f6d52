/*
 * Forwards document calls through a table of function pointers fetched from a shared library on
 * first use. Each public function asks api() for the table, then either passes its arguments on
 * unchanged or turns the load failure into its own kind of error. The outcome of the load is the
 * one piece of shared state, and it stays fixed for the life of the process.
 */
#include "src/files/docs_module.h"

#include "src/platform/module.h"

namespace docs_module {
namespace {

constexpr const char* kNotLoaded = "модуль документов не загрузился: ";

std::expected<const Api*, std::string> api() {
  // A function-local static is initialised once, and threads arriving meanwhile wait for it. A
  // failure is kept too: later calls return the same error without another attempt.
  static const std::expected<const Api*, std::string> loaded =
      []() -> std::expected<const Api*, std::string> {
    auto got = platform::load_module("libvorn-docs.so", "vorn_docs_api", "VORN_DOCS_MODULE");
    if (!got) return std::unexpected(got.error());
    // The loader hands back an untyped pointer, so this cast relies on the module having been
    // built with the same Api layout.
    return static_cast<const Api*>(*got);
  }();
  return loaded;
}

}  // namespace

std::expected<docread::json, std::string> read_document(std::string path) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->read_document(std::move(path));
}

bool image_color_profile(std::string path) {
  auto a = api();
  // A bool has no room for a reason, so a failed load reads as false; the && also keeps the
  // missing table from being used.
  return a && (*a)->image_color_profile(std::move(path));
}

std::expected<void, std::string> docx_write(std::string path, docx::DocxDoc doc) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->docx_write(std::move(path), std::move(doc));
}

std::expected<docread::DocText, std::string> read_doc_in(const std::filesystem::path& path) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->read_doc_in(path);
}

std::expected<std::string, docread::MemberError> zip_member_in(const std::filesystem::path& path,
                                                               const std::string& member,
                                                               std::uint64_t cap) {
  auto a = api();
  if (!a)
    return std::unexpected(
        docread::MemberError{docread::MemberError::Kind::Open, kNotLoaded + a.error()});
  return (*a)->zip_member_in(path, member, cap);
}

}  // namespace docs_module
