/*
 * Reads and saves the project document of a home folder, optionally weighed against a separate
 * package file. Reads go through read_home, which keeps the file's own bytes when they already are
 * the answer and gives parsed entries otherwise. With bind set, the manifest ids, and on reads
 * also savedAt, decide between home and package. A save holds the home's lock throughout, copies
 * the existing project files to .vorn/backup before the first change, then writes the document,
 * and on that first save also brings the default document and the package up to the same entries.
 * The remaining commands make a project folder and read or write plain documents.
 */
#include "src/projects/saves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/json_write.h"
#include "src/core/text.h"
#include "src/files/files.h"
#include "src/projects/doclock.h"
#include "src/projects/package_module.h"
#include "src/projects/project.h"
#include "src/store/safecopy.h"
#include "src/store/storage.h"

namespace saves {
namespace {

namespace fs = std::filesystem;

// 1 MiB: the most one read call asks for, and so the longest stretch between two progress reports.
// It is also the least extra room requested when a file outgrows its buffer.
constexpr std::size_t kPiece = 1 << 20;
constexpr const char* kDefaultDocument = "project.vornd";

constexpr const char* kNoDocumentText = "файла задачи нет: ";
constexpr const char* kUnreadableText = "файл задачи не читается: ";
constexpr const char* kRootText = "папка задачи не заводится: ";
constexpr const char* kServiceText = "служебная папка не заводится: ";
constexpr const char* kStagingText = "папка копий не заводится: ";
constexpr const char* kBackupPlaceText = "папка копий не встала на место: ";

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_default_document(const fs::path& p) {
  const std::string name = p.filename().native();
  // 13 is the length of "project.vornd"; the comparison ignores case, so "Project.VORND" matches
  // as well.
  return name.size() == 13 && text::to_lower(name) == kDefaultDocument;
}

std::string copy_err(std::string_view name, std::string_view why) {
  return "копия «" + std::string(name) + "» не сделалась: " + std::string(why);
}

std::string short_copy_err(std::string_view name, std::uint64_t copied, std::uint64_t size) {
  return "копия «" + std::string(name) + "» неполная: " + std::to_string(copied) + " из " +
         std::to_string(size) + " байт";
}

// The home's document other than file itself.
std::optional<fs::path> home_document(const fs::path& root, const fs::path& file) {
  // Gives nothing when the home resolves to file itself or to something that is not a regular
  // file, so callers never weigh a file against itself.
  auto doc = storage::resolve_project_file(root, file);
  if (!doc || !is_file(*doc) || *doc == file) return std::nullopt;
  return doc;
}

bool is_other_package(const fs::path& file, const fs::path& doc) {
  return file != doc && project::has_extension(file, "vornproject");
}

// Asks the package for its manifest member alone, which is enough to compare ids and save times
// without loading all entries.
std::optional<ManifestStamp> package_stamp(const fs::path& file) {
  return manifest_stamp(package_module::read_member(file.string(), "manifest.json"));
}

std::optional<ManifestStamp> entries_stamp(const ProjectEntries& entries) {
  auto it = entries.find("manifest.json");
  return manifest_stamp(it == entries.end() ? std::nullopt : std::optional(it->second));
}

// The project files of the home as they were before the first save, copied into
// .vorn/backup.part and moved to .vorn/backup in one rename. Any failure removes the staging
// folder, so the next save starts the backup over.
std::expected<void, std::string> take_backup(const fs::path& root, const fs::path& target) {
  // Lists the default document and the .vornproject files lying directly in root. A home with none
  // of them ends up with an empty backup folder, which still marks the backup as taken.
  std::vector<fs::path> listed;
  if (DIR* d = ::opendir(root.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      const fs::path p = root / std::string(raw);
      if ((is_default_document(p) || project::has_extension(p, "vornproject")) && is_file(p))
        listed.push_back(p);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting makes the copies run in the same order each time.
  std::sort(listed.begin(), listed.end());
  // The target may have a name that neither test above recognises. It is about to be written, so
  // it must be in the backup too.
  if (is_file(target) && std::find(listed.begin(), listed.end(), target) == listed.end())
    listed.push_back(target);

  const fs::path service = root / ".vorn";
  if (int err = storage::create_dir_all(service))
    return std::unexpected(kServiceText + storage::os_error(err));
  const fs::path staging = service / "backup.part";
  std::error_code ec;
  // Clears what an interrupted save may have left. The plain mkdir below then fails with EEXIST if
  // the leftover could not be removed, so old and new copies do not mix.
  fs::remove_all(staging, ec);
  if (::mkdir(staging.c_str(), 0777) != 0)
    return std::unexpected(kStagingText + storage::os_error(errno));
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(std::move(why));
  };
  for (const fs::path& src : listed) {
    const std::string name = storage::path_text(src.filename());
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return fail(storage::os_error(errno));
    // The size is taken before the copy and compared after it, so a source that changes length in
    // between fails the backup instead of being kept half old, half new.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const fs::path dst = staging / src.filename();
    auto part = safecopy::copy_to_part(src, dst);
    if (!part) return fail(copy_err(name, part.error()));
    if (part->copied != size) {
      ::unlink(part->path.c_str());
      return fail(short_copy_err(name, part->copied, size));
    }
    // On disk before the backup counts as taken: the document is replaced right after, and a
    // backup that exists is never taken again.
    if (int err = storage::sync_path(part->path); err != 0) {
      ::unlink(part->path.c_str());
      return fail(copy_err(name, storage::os_error(err)));
    }
    if (::rename(part->path.c_str(), dst.c_str()) != 0) {
      // Saved first, because the unlink below may overwrite errno.
      const int err = errno;
      ::unlink(part->path.c_str());
      return fail(copy_err(name, storage::os_error(err)));
    }
  }
  // The copies' names are synced inside the staging folder before it gets its final name, since
  // the mere presence of "backup" tells later saves that the copy is complete.
  if (int err = storage::sync_folder(staging); err != 0)
    return fail(kBackupPlaceText + storage::os_error(err));
  if (::rename(staging.c_str(), (service / "backup").c_str()) != 0)
    return fail(kBackupPlaceText + storage::os_error(errno));
  (void)storage::sync_folder(service);
  return {};
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// One text in the writer's own escaping, from its opening quote at i; i ends after the closing
// quote. `escaped` tells whether it holds any escape.
bool answer_form_text(std::string_view s, std::size_t& i, bool& escaped) {
  // Accepts only the escapes the writer itself produces, so that accepted text can be passed on
  // unchanged. On false, i is left somewhere inside the text and callers must give up on the whole
  // document.
  const std::size_t n = s.size();
  if (i >= n || s[i] != '"') return false;
  ++i;
  escaped = false;
  for (;;) {
    // Jumps over ordinary characters to the next quote, backslash or control character; reaching
    // the end means that the closing quote is missing.
    i = jsonx::next_special(s, i);
    if (i >= n) return false;
    const char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c != '\\') return false;  // a raw control character
    escaped = true;
    if (i + 1 >= n) return false;
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        continue;
      case 'u': {
        if (i + 6 > n || s[i + 2] != '0' || s[i + 3] != '0' ||
            (s[i + 4] != '0' && s[i + 4] != '1') || !is_lower_hex(s[i + 5]))
          return false;
        const std::string_view hex = s.substr(i + 4, 2);
        // These five have their two-letter escapes.
        if (hex == "08" || hex == "09" || hex == "0a" || hex == "0c" || hex == "0d") return false;
        i += 6;
        continue;
      }
      default:
        return false;
    }
  }
}

// A quoted text (quotes included) decoded.
std::string decode_text(std::string_view quoted) {
  // parse throws on malformed input. Callers pass only texts that answer_form_text has accepted,
  // in a document already checked as UTF-8.
  return nlohmann::json::parse(quoted).get<std::string>();
}

// A whole document written through the atomic writer, its flushed copy read back first.
std::expected<void, std::string> write_checked(const fs::path& path, const std::string& bytes) {
  auto check = [&](const fs::path& tmp) -> std::expected<void, std::string> {
    auto back = storage::read_bytes(tmp);
    if (!back)
      return std::unexpected(storage::PROJECT_UNREADABLE_TEXT + storage::os_error(back.error()));
    // Whole contents are compared, so a single differing byte gives the mismatch error.
    if (*back != bytes) return std::unexpected(std::string(storage::PROJECT_MISMATCH_TEXT));
    return {};
  };
  return storage::atomic_write(path, bytes, check);
}

// The read and write pair of one plain document in a folder.
struct PlainDocument {
  // `file` is the fixed name inside the folder; `folder_text` starts the error shown when that
  // folder cannot be made.
  const char* file;
  const char* folder_text;
};
constexpr PlainDocument kProjectDocument{"project.vornd", "папка проекта не заводится: "};
constexpr PlainDocument kHubDocument{"hub.vornhub", "папка хаба не заводится: "};

std::expected<json, std::string> read_plain(const PlainDocument& kind, const fs::path& dir) {
  auto bytes = storage::read_bytes(dir / kind.file);
  if (!bytes) {
    // A missing document is not an error: it answers null, which callers can tell from an empty
    // file, answered as an empty string.
    if (bytes.error() == ENOENT) return json(nullptr);
    return std::unexpected(std::string(kind.file) +
                           " не читается: " + storage::os_error(bytes.error()));
  }
  // The bytes go out as a JSON string, which has to be valid Unicode, so damaged text is refused
  // here.
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(std::string(kind.file) + " не читается: файл повреждён");
  return json(std::move(*bytes));
}

std::expected<void, std::string> write_plain(const PlainDocument& kind, const fs::path& dir,
                                             const std::string& text) {
  if (int err = storage::create_dir_all(dir))
    return std::unexpected(kind.folder_text + storage::os_error(err));
  return write_checked(dir / kind.file, text);
}

}  // namespace

std::optional<ManifestStamp> manifest_stamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value that is not an object, so
  // the next test rejects bad JSON and other JSON kinds alike.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_string()) return std::nullopt;
  ManifestStamp out{id->get<std::string>(), {}};
  // savedAt is optional. When it is missing or not a string it stays empty, which sorts before any
  // real stamp.
  if (auto at = doc.find("savedAt"); at != doc.end() && at->is_string())
    out.saved_at = at->get<std::string>();
  return out;
}

// Tells whether the bytes already are what the compact writer would give: one object of string
// values, keys strictly rising, no spaces. {"a":"1","b":"2"} passes; {"b":"2","a":"1"}, {"a": "1"}
// and {"a":1} do not. A manifest met on the way is stored at once, so *manifest means something
// only when the result is true.
bool is_answer_form(std::string_view s, std::optional<std::string>* manifest) {
  const std::size_t n = s.size();
  if (n < 2 || s[0] != '{') return false;
  if (!text::is_valid_utf8(s)) return false;
  if (s[1] == '}') return n == 2;
  std::size_t i = 1;
  std::string previous;
  bool first = true;
  for (;;) {
    const std::size_t key_at = i;
    bool escaped = false;
    if (!answer_form_text(s, i, escaped)) return false;
    std::string decoded;
    // The text between the quotes: for "id" starting at 1, i ends at 5, and the key is the 2
    // characters from 2.
    std::string_view key = s.substr(key_at + 1, i - key_at - 2);
    if (escaped) {
      // Keys are compared decoded, since an escape can sort differently from the character it
      // stands for. The view then points into `decoded`, which lives for this round only; that is
      // why `previous` takes a copy.
      decoded = decode_text(s.substr(key_at, i - key_at));
      key = decoded;
    }
    // Byte order (char_traits<char> compares as unsigned char); a repeat is no answer form.
    if (!first && !(std::string_view(previous) < key)) return false;
    first = false;
    previous.assign(key);
    if (i >= n || s[i] != ':') return false;
    const std::size_t value_at = ++i;
    if (!answer_form_text(s, i, escaped)) return false;
    if (manifest && key == "manifest.json") {
      const std::string_view quoted = s.substr(value_at, i - value_at);
      *manifest = escaped ? decode_text(quoted) : std::string(quoted.substr(1, quoted.size() - 2));
    }
    if (i >= n) return false;
    // The closing brace must be the last byte; even a trailing newline makes this false.
    if (s[i] == '}') return i + 1 == n;
    if (s[i] != ',') return false;
    ++i;
  }
}

// Takes over the mapping and leaves the source null with zero sizes, so its destructor does not
// unmap the same memory again.
Bytes::Bytes(Bytes&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    // The mapping is released by capacity_, the mapped length, and not by size_, which counts only
    // the bytes in use.
    if (data_) ::munmap(data_, capacity_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

Bytes::~Bytes() {
  if (data_) ::munmap(data_, capacity_);
}

// Grows the anonymous mapping in whole 2 MiB steps: n = 1 maps 2097152 bytes, n = 2097153 maps
// 4194304. The mapping may move, so pointers and views taken earlier must not be used afterwards.
// On failure the old mapping and fields stay as they were. size_ is not touched; the reader sets
// it when done.
bool Bytes::reserve(std::size_t n) {
  if (n <= capacity_) return true;
  constexpr std::size_t kHuge = 2 << 20;
  const std::size_t want = (n + kHuge - 1) / kHuge * kHuge;
  void* at =
      data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
            : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return false;
  ::madvise(at, want, MADV_HUGEPAGE);
  data_ = static_cast<char*>(at);
  capacity_ = want;
  return true;
}

std::expected<Bytes, std::string> read_with_progress(const fs::path& path,
                                                     const Progress& progress) {
  auto opened = storage::open_regular(path);
  if (!opened) return std::unexpected(kUnreadableText + storage::os_error(opened.error()));
  const std::uint64_t total = opened->size();
  // Checked before any memory is taken for the file. The loop below tests the cap again when the
  // buffer is full, because the file may have grown since its size was read.
  if (total > storage::READ_CAP)
    return std::unexpected(kUnreadableText + storage::os_error(storage::TOO_LARGE));
  progress(0, total);
  Bytes content;
  // One byte more than the size: a read that fills it tells a file that grew meanwhile.
  if (!content.reserve(static_cast<std::size_t>(total) + 1))
    return std::unexpected(kUnreadableText + storage::os_error(ENOMEM));
  std::size_t used = 0;
  ::posix_fadvise(opened->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    // The buffer is full only if the file holds more than its first size promised. The extra byte
    // reserved above lets a file of unchanged size reach its end without growing the buffer just
    // to see the final zero read.
    if (used == content.capacity()) {
      if (used >= storage::READ_CAP)
        return std::unexpected(kUnreadableText + storage::os_error(storage::TOO_LARGE));
      if (!content.reserve(used + kPiece))
        return std::unexpected(kUnreadableText + storage::os_error(ENOMEM));
    }
    const ssize_t n =
        ::read(opened->fd(), content.data() + used, std::min(kPiece, content.capacity() - used));
    if (n < 0) {
      // A signal interrupted the call before anything was read; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(kUnreadableText + storage::os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // `used` can pass `total` when the file grows during the read, so a receiver must not assume
    // done <= total.
    progress(used, total);
  }
  content.set_size(used);
  return content;
}

namespace {

// One read of the home's document: its bytes when they are the answer already, else its entries.
struct HomeRead {
  // Shared ownership lets written_home hand these bytes out as the answer without copying them.
  std::shared_ptr<Bytes> form;
  std::optional<std::string> manifest;  // with `form`: the text of "manifest.json"
  ProjectEntries entries;               // without `form`
};

std::expected<HomeRead, std::string> read_home(const fs::path& root, const fs::path& file,
                                               const Progress& progress) {
  auto doc = storage::resolve_project_file(root, file);
  if (!doc) return std::unexpected(kNoDocumentText + storage::path_text(file));
  auto read = read_with_progress(*doc, progress);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string_view content = read->view();
  HomeRead out;
  // "PK" opens a zip file. Such a document is read again by path as a package, and the bytes just
  // read are dropped.
  if (content.size() >= 2 && content.starts_with("PK")) {
    auto package = project::read_package(*doc);
    if (!package) return std::unexpected(std::move(package.error()));
    out.entries = std::move(*package);
    return out;
  }
  // Tried before parsing: a document already in answer form is served as it lies on disk, with
  // neither parsing nor rewriting. If it fails, out.manifest may still be filled, which is why
  // home_stamp looks at `form` first.
  if (is_answer_form(content, &out.manifest)) {
    out.form = std::make_shared<Bytes>(std::move(*read));
    return out;
  }
  auto parsed = storage::parse_project_document(content);
  if (!parsed) return std::unexpected(project::PROJECT_DAMAGED_TEXT + parsed.error());
  out.entries = std::move(*parsed);
  return out;
}

std::optional<ManifestStamp> home_stamp(const HomeRead& home) {
  return home.form ? manifest_stamp(home.manifest) : entries_stamp(home.entries);
}

shell::WrittenJson written_entries(ProjectEntries&& entries) {
  auto text = std::make_shared<std::string>(
      jsonx::write_compact(project::entries_json(std::move(entries))));
  // The view is taken before the pointer is moved away. It points into the shared string, so the
  // answer carries both and the text lives as long as its owner.
  const std::string_view view = *text;
  return {std::move(text), view};
}

shell::WrittenJson written_home(HomeRead&& home) {
  if (!home.form) return written_entries(std::move(home.entries));
  const std::string_view view = home.form->view();
  return {std::move(home.form), view};
}

std::expected<shell::WrittenJson, std::string> unit_home_answer(const fs::path& root,
                                                                const fs::path& file,
                                                                const Progress& progress,
                                                                bool bind) {
  // The lambda runs only when bind is set. It demands that the home has its own document and that
  // file is a different, existing .vornproject.
  const bool bound = bind && [&] {
    auto doc = home_document(root, file);
    return doc && is_other_package(file, *doc) && is_file(file);
  }();
  auto home = read_home(root, file, progress);
  if (!home) return std::unexpected(std::move(home.error()));
  if (bound) {
    auto mine = home_stamp(*home);
    auto theirs = package_stamp(file);
    // The package wins if it is another project or the same one with a later savedAt, compared as
    // text. Equal stamps, or a stamp missing on either side, keep the home. read_unit_home repeats
    // this condition, and the two have to stay alike for both readers to pick the same source.
    if (mine && theirs && (mine->id != theirs->id || theirs->saved_at > mine->saved_at)) {
      auto package = project::read_package(file);
      if (!package) return std::unexpected(std::move(package.error()));
      return written_entries(std::move(*package));
    }
  }
  return written_home(std::move(*home));
}

}  // namespace

std::expected<ProjectEntries, std::string> read_document(const fs::path& root, const fs::path& file,
                                                         const Progress& progress) {
  auto home = read_home(root, file, progress);
  if (!home) return std::unexpected(std::move(home.error()));
  if (!home->form) return std::move(home->entries);
  // read_home skipped parsing because the bytes were in answer form; this caller needs entries, so
  // they are parsed now.
  auto parsed = storage::parse_project_document(home->form->view());
  if (!parsed) return std::unexpected(project::PROJECT_DAMAGED_TEXT + parsed.error());
  return parsed;
}

std::expected<ProjectEntries, std::string> read_unit_home(const fs::path& root,
                                                          const fs::path& file,
                                                          const Progress& progress, bool bind) {
  if (!bind) return read_document(root, file, progress);
  auto doc = home_document(root, file);
  if (!doc || !is_other_package(file, *doc) || !is_file(file))
    return read_document(root, file, progress);
  // The home is read before the package is considered, so an unreadable home is an error even
  // where the package might have been chosen.
  auto home = read_document(root, file, progress);
  if (!home) return home;
  auto mine = entries_stamp(*home);
  auto theirs = package_stamp(file);
  if (mine && theirs && (mine->id != theirs->id || theirs->saved_at > mine->saved_at))
    return project::read_package(file);
  return home;
}

std::expected<std::string, std::string> write_unit_home(const fs::path& root, const fs::path& file,
                                                        const ProjectEntries& entries, bool bind) {
  // Held until return, so the first-save test, the backup and the writes happen as one step for
  // other holders of this lock.
  doclock::Held home_lock(root);
  if (bind) {
    auto doc = home_document(root, file);
    if (doc && is_other_package(file, *doc) && is_file(file)) {
      // Stays empty if the home's document cannot be read or parsed; the save then goes on to the
      // home.
      std::optional<ManifestStamp> mine;
      if (auto bytes = storage::read_bytes(*doc))
        if (auto parsed = storage::parse_project_document(*bytes)) mine = entries_stamp(*parsed);
      auto theirs = package_stamp(file);
      // Only the id counts here, unlike on reads. A package with another id is a different
      // project: it receives the entries, the home stays untouched, and the package's path is
      // returned.
      if (mine && theirs && mine->id != theirs->id) {
        if (auto written = project::write_project_zip(file, entries); !written)
          return std::unexpected(written.error());
        return storage::path_text(file);
      }
    }
  }
  if (int err = storage::create_dir_all(root))
    return std::unexpected(kRootText + storage::os_error(err));
  const fs::path target = storage::project_file_target(root, file);
  const fs::path fallback = root / kDefaultDocument;
  // Must be settled before take_backup, which creates this very folder. The value is used again
  // after the document is written.
  const bool first_save = !is_folder(root / ".vorn" / "backup");
  if (first_save)
    if (auto backed = take_backup(root, target); !backed) return std::unexpected(backed.error());
  std::optional<fs::path> base;
  // If the target does not exist yet but the default document does, that document is handed to the
  // writer as the base.
  if (!is_file(target) && is_file(fallback)) base = fallback;
  ProjectEntries merged;
  {
    // The inner block releases this lock before the fallback's lock is taken further down, so the
    // two are not held together.
    doclock::Held doc_lock(target);
    if (project::holds_zip(target)) {
      // A package under the document's name: rewritten as one, its other members kept.
      if (auto zipped = package_module::write_zip(target.string(), entries); !zipped)
        return std::unexpected(zipped.error());
      // The package writer gives back no merged entries, so the ones passed in serve for the
      // copies below.
      merged = entries;
    } else {
      auto written = storage::write_project_file(target, entries, base);
      if (!written) return std::unexpected(written.error());
      merged = std::move(*written);
    }
  }
  // Only the first save spreads the result: the default document, if it is not the target, and an
  // existing .vornproject get the same merged entries. Later saves write the target alone.
  if (first_save) {
    if (is_file(fallback) && fallback != target) {
      doclock::Held doc_lock(fallback);
      auto written = write_checked(fallback, storage::project_document_bytes(merged));
      if (!written) return std::unexpected(written.error());
    }
    if (project::has_extension(file, "vornproject") && is_file(file))
      if (auto written = project::write_project_zip(file, merged); !written)
        return std::unexpected(written.error());
  }
  return storage::path_text(storage::project_file_target(root, file));
}

std::expected<shell::WrittenJson, std::string> unit_home_read(lib::App& app, std::string root,
                                                              std::string file,
                                                              std::optional<std::string> job,
                                                              std::optional<bool> bind) {
  // Does nothing unless a job is named, so the readers can call progress without testing it.
  Progress progress = [](std::uint64_t, std::uint64_t) {};
  if (job) {
    // app and job are captured by reference, which holds because the callback is used only while
    // this call runs.
    progress = [&app, &job](std::uint64_t done, std::uint64_t total) {
      json payload = json::object();
      payload["job"] = *job;
      payload["done"] = done;
      payload["total"] = total;
      app.shell().emit("unit-read", payload);
    };
  }
  return unit_home_answer(root, file, progress, bind.value_or(false));
}

std::expected<std::string, std::string> unit_home_write(std::string root, std::string file,
                                                        ProjectEntries entries,
                                                        std::optional<bool> bind) {
  return write_unit_home(root, file, entries, bind.value_or(false));
}

std::expected<std::string, std::string> project_make(std::string parent, std::string name) {
  if (int err = storage::create_dir_all(parent))
    return std::unexpected("папка не заводится: " + storage::os_error(err));
  const std::string safe = files::safe_file_name(name);
  // The folder is made exclusively: a name another call took since it was looked at is not
  // shared, the next number is tried.
  fs::path dir;
  // Starts as EEXIST so that the first round runs. The loop goes on only while names are taken:
  // "A", "A (2)" up to "A (999)", then the process id as the number. Success or any other error
  // ends it.
  int err = EEXIST;
  for (int k = 1; k <= 1000 && err == EEXIST; ++k) {
    const std::string n = k == 1 ? safe : safe + " (" + std::to_string(k <= 999 ? k : ::getpid()) + ")";
    dir = fs::path(parent) / n;
    err = ::mkdir(dir.c_str(), 0777) == 0 ? 0 : errno;
  }
  if (err != 0) return std::unexpected(kProjectDocument.folder_text + storage::os_error(err));
  if (int err = storage::create_dir_all(dir / "media"))
    return std::unexpected("media не заводится: " + storage::os_error(err));
  if (int err = storage::create_dir_all(dir / "cache"))
    return std::unexpected("cache не заводится: " + storage::os_error(err));
  return storage::path_text(dir);
}

std::expected<json, std::string> project_read(std::string dir) {
  return read_plain(kProjectDocument, dir);
}

std::expected<void, std::string> project_write(std::string dir, std::string text) {
  // The text is written byte for byte, without being parsed.
  return write_plain(kProjectDocument, dir, text);
}

std::expected<json, std::string> hub_read(std::string path) {
  return read_plain(kHubDocument, path);
}

std::expected<void, std::string> hub_write(std::string path, std::string text) {
  return write_plain(kHubDocument, path, text);
}

}  // namespace saves
