#pragma once
// Unit homes (the working document of a project beside the package it came from, with a one-time
// backup of the project files before the first save), plain project folders and hub documents.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/app.h"
#include "src/shell/ipc.h"
#include "src/shell/json.h"
#include "src/store/projfile.h"

namespace saves {

using storage::ProjectEntries;
using json = jsonx::json;

// (bytes read so far, the document's size when opened).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct ManifestStamp {
  std::string id;
  std::string saved_at;
};
// The stamp of a "manifest.json" text: an object with a text `id`; `savedAt` when it is a text.
std::optional<ManifestStamp> manifest_stamp(const std::optional<std::string>& text);

// Memory for one whole document: anonymous pages asked for in huge pages where the system has
// them, since faulting in 4 KiB pages costs more than reading them.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& o) noexcept;
  Bytes& operator=(Bytes&& o) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();
  // Room for n bytes in all; false when the system has no more memory.
  bool reserve(std::size_t n);
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void set_size(std::size_t n) { size_ = n; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A whole file read in 1 MiB pieces straight into a buffer of its size, with progress after each.
std::expected<Bytes, std::string> read_with_progress(const std::filesystem::path& path,
                                                     const Progress& progress);
// The home's document read in 1 MiB pieces with progress after each, or the package it turns out
// to be.
std::expected<ProjectEntries, std::string> read_document(const std::filesystem::path& root,
                                                         const std::filesystem::path& file,
                                                         const Progress& progress);
// True when a document's bytes are already its answer: one compact object of texts, names in
// ascending byte order without repeats, valid UTF-8, every text escaped exactly as the answer's
// writer escapes (\" \\ \b \f \n \r \t, \u00xx in lower case for the other control
// characters, nothing else) and nothing after the closing brace. `manifest`, when given, gets the
// text of the "manifest.json" member, if there is one.
bool is_answer_form(std::string_view bytes, std::optional<std::string>* manifest = nullptr);
// The home's document, or the bound package when it is newer or another project's.
std::expected<ProjectEntries, std::string> read_unit_home(const std::filesystem::path& root,
                                                          const std::filesystem::path& file,
                                                          const Progress& progress, bool bind);
// Saves into the home's document; the first save takes the backup and brings project.vornd and
// the package at file into step. Saves of one home run one at a time.
std::expected<std::string, std::string> write_unit_home(const std::filesystem::path& root,
                                                        const std::filesystem::path& file,
                                                        const ProjectEntries& entries, bool bind);

// ---- Page commands ----------------------------------------------------------------------------

// Answers the entries as JSON text: the document's own bytes when they are in the answer's form
// already, so a large home is neither rebuilt into values nor written out again.
std::expected<shell::WrittenJson, std::string> unit_home_read(lib::App& app, std::string root,
                                                              std::string file,
                                                              std::optional<std::string> job,
                                                              std::optional<bool> bind);
std::expected<std::string, std::string> unit_home_write(std::string root, std::string file,
                                                        ProjectEntries entries,
                                                        std::optional<bool> bind);
std::expected<std::string, std::string> project_make(std::string parent, std::string name);
std::expected<json, std::string> project_read(std::string dir);
std::expected<void, std::string> project_write(std::string dir, std::string text);
std::expected<json, std::string> hub_read(std::string path);
std::expected<void, std::string> hub_write(std::string path, std::string text);

}  // namespace saves
