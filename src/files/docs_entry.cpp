// The document module's one entry point.
#include "src/files/docs_module.h"

namespace {

// No exception leaves the module.
std::expected<docread::DocText, std::string> read_doc_guarded(const std::filesystem::path& path) {
  try {
    return docread::read_doc_in(path);
  } catch (const std::exception& e) {
    // A read that throws becomes an ordinary error: the fixed prefix, then the exception's own
    // text.
    return std::unexpected(docread::TASK_FAILED_TEXT + std::string(e.what()));
  }
}

// A throw is reported as kind Read, so callers can tell it from the Open that
// docs_module::zip_member_in gives when the module did not load.
std::expected<std::string, docread::MemberError> zip_member_guarded(
    const std::filesystem::path& path, const std::string& member, std::uint64_t cap) {
  try {
    return docread::zip_member_in(path, member, cap);
  } catch (const std::exception& e) {
    return std::unexpected(docread::MemberError{docread::MemberError::Kind::Read, e.what()});
  }
}

// The initialiser is positional, so the order must follow the fields of docs_module::Api.
const docs_module::Api kApi{&docread::read_document, &image_color_profile::image_color_profile,
                            &docx::docx_write, &read_doc_guarded, &zip_member_guarded};

}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so the loader can find it
// by its plain string.
extern "C" __attribute__((visibility("default"))) const docs_module::Api* vorn_docs_api() {
  return &kApi;
}
