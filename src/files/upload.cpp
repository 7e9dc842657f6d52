/*
 * Receives a file from the page in pieces and places it once whole. upload_begin makes an empty
 * part file and records it in a process-wide table under a random id; upload_chunk looks the id up
 * and appends; a finish call or upload_abort takes the entry out, so just one of them gets the
 * file. The finishes differ in destination: an attachment, a folder under the name given, or the
 * media pool under a name made from the content. Some failures put the entry back through reopen
 * so the page can finish again, others delete the part file and the id is spent. The table's mutex
 * covers lookups and changes of the table, not file reads or writes.
 */
#include "src/files/upload.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/files/files.h"
#include "src/files/media.h"
#include "src/store/storage.h"

namespace upload {
namespace fs = std::filesystem;

namespace {

// 1 MiB per read; the copying and the comparing loops both size their page buffers by it.
constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

std::string upload_channel(shell::CallRequest& request) {
  return request.payload.is_bytes() ? "raw" : "json";
}

// Digests the file through its open descriptor, so the bytes read belong to the very file
// open_regular accepted. upload_finish_media builds the pool name from the result.
std::expected<std::string, std::string> content_hash(const std::filesystem::path& path) {
  // A pipe or a device named by the page would hold the call for good.
  auto opened = storage::open_regular(path);
  if (!opened) return std::unexpected(storage::os_error(opened.error()));
  auto digest = media::stream_digest(opened->fd());
  // An error of 0 is no errno: it means the file changed while it was being read, and gets its own
  // text.
  if (!digest)
    return std::unexpected(digest.error() == 0 ? std::string(media::CHANGED_WHILE_READ_TEXT)
                                               : storage::os_error(digest.error()));
  return *digest;
}

namespace {

// Guards open_uploads(); hold it for each access to the map. As a function-local static it is
// built on first use, whatever the order in which other globals are set up.
std::mutex& table_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, fs::path>& open_uploads() {
  static std::map<std::string, fs::path> t;
  return t;
}

// Records a part file under its id, for a new upload and also to give back an entry that
// take_upload removed when placing the file failed. Takes the lock itself, so the caller must not
// hold it.
void reopen(const std::string& id, const fs::path& path) {
  std::lock_guard lock(table_lock());
  open_uploads()[id] = path;
}

// Random version-4 UUID text.
std::expected<std::string, std::string> new_upload_id() {
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage::os_error(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, binary 10: 0xa7 turns into 0x47, 0xff into 0xbf. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Closes its descriptor at the end of the scope; -1 means nothing to close. Code that closes early
// must set fd to -1, or the number is closed a second time, when it may already belong to another
// file.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all n bytes, going on after partial writes and signals. A write that takes nothing ends
// with SHORT_WRITE_TEXT instead of looping forever; n of 0 succeeds at once. On failure, part of
// the data may already be in the file.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage::os_error(errno));
    }
    if (w == 0) return std::unexpected(SHORT_WRITE_TEXT);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// A copy of source at a fresh name beside target, flushed: its path.
std::expected<fs::path, std::string> copy_beside(const fs::path& source, const fs::path& target) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(storage::os_error(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(storage::os_error(errno));
  auto suffix = new_upload_id();
  if (!suffix) return std::unexpected(suffix.error());
  // Same folder as the target, so the later rename stays on one volume. For "photo.jpg" the name
  // looks like ".photo.jpg.1a2b3c4d.vornpart": hidden by its leading dot, and with eight random
  // digits to keep copies apart.
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                suffix->substr(0, 8) + ".vornpart");
  // O_EXCL fails on an existing name, so the unlink calls below can only hit a file made here.
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(storage::os_error(errno));
  auto fail = [&](int err) -> std::expected<fs::path, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(storage::os_error(err));
  };
  const storage::PageBuffer buffer(kReadBlock);
  for (;;) {
    ssize_t n = ::read(in.fd, buffer.bytes(), kReadBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (auto w = write_all(out.fd, buffer.bytes(), static_cast<std::size_t>(n)); !w) {
      ::unlink(temp.c_str());
      return std::unexpected(w.error());
    }
  }
  if (int err = storage::sync_fd(out.fd); err != 0) return fail(err);
  // Closed by hand because close can still report a write error, which the destructor would
  // ignore. The descriptor is gone even when close fails, hence -1 on both paths.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(errno);
  }
  out.fd = -1;
  return temp;
}

// copy_beside, then renamed over target.
std::expected<void, std::string> copy_into_place(const fs::path& source, const fs::path& target) {
  auto temp = copy_beside(source, target);
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(storage::os_error(err));
  }
  return {};
}

// Makes an extension fit to append to a pool name: "..JPG" gives "jpg", while "" and "a/b" give
// "bin". Refusing slashes keeps the extension from adding a path step to the name.
std::string ext_rule(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string lower = text::to_lower(ext);
  if (lower.empty() || lower.find_first_of("/\\") != std::string::npos) return "bin";
  return lower;
}

// Compares the part file with the length the page announced, and deletes the file when they
// differ; the caller has already taken the id, so such an upload must start over. Without an
// announced length nothing is checked and the result is 0, so use it only as success or failure.
std::expected<std::uint64_t, std::string> check_size(const fs::path& temp,
                                                     std::optional<std::uint64_t> size) {
  if (!size) return 0;
  struct stat st {};
  std::uint64_t actual =
      ::stat(temp.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (actual == *size) return actual;
  ::unlink(temp.c_str());
  return std::unexpected("копия неполная: " + std::to_string(actual) + " из " +
                         std::to_string(*size) +
                         " байт — на диске не хватило места или файл изменился во время "
                         "копирования");
}

}  // namespace

// Accepts an array of whole numbers from 0 to 255; a single other element, such as 256, -1 or 1.0,
// refuses the whole array. An empty array gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> bytes_from_json(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    // The unsigned test comes first because the JSON library also counts unsigned values as
    // integers; the second branch is for values held as signed.
    if (e.is_number_unsigned()) {
      auto v = e.get<std::uint64_t>();
      if (v > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    } else if (e.is_number_integer()) {
      auto v = e.get<std::int64_t>();
      if (v < 0 || v > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Lookup and removal happen under one lock, so of two calls finishing the same id one gets the
// path and the other NOT_BEGUN_TEXT. From here the caller owns the file: it must place it, delete
// it or reopen the id.
std::expected<fs::path, std::string> take_upload(const std::string& id) {
  std::lock_guard lock(table_lock());
  auto it = open_uploads().find(id);
  if (it == open_uploads().end()) return std::unexpected(NOT_BEGUN_TEXT);
  fs::path path = std::move(it->second);
  open_uploads().erase(it);
  return path;
}

// True only when both are regular files read through and found equal. Any failure answers false,
// which costs at worst a second copy; a wrong true would make finish_into delete the upload.
bool same_content(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC)};
  Fd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fa.fd < 0 || fb.fd < 0) return false;
  const storage::PageBuffer ba(kReadBlock), bb(kReadBlock);
  for (;;) {
    ssize_t n = ::read(fa.fd, ba.bytes(), kReadBlock);
    if (n < 0) return false;
    if (n == 0) return true;
    ssize_t got = 0;
    // The second file may give fewer bytes per read, so its block is filled to the same n before
    // comparing; an early end means a difference.
    while (got < n) {
      ssize_t m = ::read(fb.fd, bb.bytes() + got, static_cast<std::size_t>(n - got));
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(ba.bytes(), bb.bytes(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

// Tries a rename, and on any failure falls back to a copy renamed into place. Either way an
// existing target is replaced. When an error is returned, source is still there, so the caller can
// try again.
std::expected<void, std::string> move_file(const fs::path& source, const fs::path& target) {
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  if (auto c = copy_into_place(source, target); !c) return c;
  // The copy's name must last before the only other copy goes.
  if (int err = storage::sync_folder(target.has_parent_path() ? target.parent_path() : fs::path(".")))
    return std::unexpected(storage::os_error(err));
  ::unlink(source.c_str());
  return {};
}

// The number goes before the last extension: "a.tar.gz" with 2 gives "a.tar (2).gz". A lone
// leading dot starts no extension, so ".profile" gives ".profile (2)". For n of 0 or 1 the name is
// unchanged.
std::string numbered_name(const std::string& name, std::uint64_t n) {
  if (n <= 1) return name;
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (stem.empty()) stem = "file";
  return stem + " (" + std::to_string(n) + ")" + ext;
}

// Finds a free path without reserving it; another process may take it before the caller does.
// place_at_free_name closes that gap. The optional taken callback can rule out names that are not
// on disk.
fs::path free_path_in(const fs::path& folder, const std::string& name,
                      const std::function<bool(const fs::path&)>& taken) {
  fs::path candidate = folder / name;
  struct stat st {};
  // lstat looks at the link itself, so a dangling symlink also counts as taken. Counting starts at
  // 2 because the bare name was tried first.
  for (std::uint64_t n = 2;
       ::lstat(candidate.c_str(), &st) == 0 || (taken && taken(candidate)); ++n)
    candidate = folder / numbered_name(name, n);
  return candidate;
}

// Moves from to the first free name, beginning with the bare one. The lstat merely skips names
// known to be used; the move that refuses to replace decides, and EEXIST from it leads to the next
// number. Other errors come back as errno values, letting finish_into single out EXDEV.
std::expected<fs::path, int> place_at_free_name(const fs::path& from, const fs::path& folder,
                                                const std::string& name,
                                                const std::function<void(const fs::path&)>& note) {
  for (std::uint64_t n = 1;; ++n) {
    const fs::path target = folder / numbered_name(name, n);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    // note hears of the path before the move and again after it succeeds; a name lost to another
    // file in between is reported once, with nothing placed there by this call.
    if (note) note(target);
    const int err = storage::move_no_replace(from, target);
    if (err == EEXIST) continue;
    if (err != 0) return std::unexpected(err);
    if (note) note(target);
    return target;
  }
}

namespace {
// Null means nobody listens. The release store and acquire load let a hook see whatever was set up
// before it was installed.
std::atomic<PlacedHook> g_placed_hook{nullptr};

void note_placed(const fs::path& path) {
  if (PlacedHook hook = g_placed_hook.load(std::memory_order_acquire)) hook(path);
}
}  // namespace

void set_placed_hook(PlacedHook hook) { g_placed_hook.store(hook, std::memory_order_release); }

// Puts a finished file into folder and returns where it ended up. If the unnumbered name already
// holds the same content, that file is the answer and the temporary is deleted; numbered names are
// not compared. On an error from here the temporary is left in place, which lets the callers
// reopen the upload.
std::expected<fs::path, std::string> finish_into(const fs::path& folder, const fs::path& temporary,
                                                 const std::string& name) {
  note_placed(folder);
  if (int err = storage::create_dir_all(folder); err != 0)
    return std::unexpected(storage::os_error(err));
  const std::string safe = files::safe_file_name(name);
  const fs::path candidate = folder / safe;
  if (same_content(candidate, temporary)) {
    ::unlink(temporary.c_str());
    return candidate;
  }
  // Onto the first free name, never over a file: one that another upload or a copy put there
  // since the name was looked up keeps it.
  auto placed = place_at_free_name(temporary, folder, safe, note_placed);
  if (placed) return *placed;
  // EXDEV says the rename would cross volumes; any other error would not be cured by copying.
  if (placed.error() != EXDEV) return std::unexpected(storage::os_error(placed.error()));
  // Another volume: a flushed copy beside the target, placed the same way; the upload goes once
  // the copy's name lasts.
  auto copy = copy_beside(temporary, folder / safe);
  if (!copy) return std::unexpected(copy.error());
  auto moved = place_at_free_name(*copy, folder, safe, note_placed);
  if (!moved) {
    ::unlink(copy->c_str());
    return std::unexpected(storage::os_error(moved.error()));
  }
  if (int err = storage::sync_folder(folder); err != 0)
    return std::unexpected(storage::os_error(err));
  ::unlink(temporary.c_str());
  return *moved;
}

// Part files go to "_uploads" next to the pool folder. The file is created empty and closed at
// once, and its id enters the table only after that, so a known id has a file to append to.
std::expected<std::string, std::string> upload_begin(lib::App& app) {
  auto pool = media::media_dir(app);
  if (!pool) return std::unexpected(pool.error());
  const fs::path dir = pool->parent_path() / "_uploads";
  if (int err = storage::create_dir_all(dir); err != 0)
    return std::unexpected(storage::os_error(err));
  for (;;) {
    auto id = new_upload_id();
    if (!id) return id;
    const fs::path path = dir / (*id + ".part");
    // Exclusive: a part file is never shared by two uploads.
    // The user's own file once placed: the usual rights, as the file creation mask gives them.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // The drawn id already has a part file: draw another.
      if (errno == EEXIST) continue;
      return std::unexpected(storage::os_error(errno));
    }
    ::close(fd);
    reopen(*id, path);
    return id;
  }
}

// The body comes as a stream, as raw bytes or as a JSON array of numbers; the upload's id comes in
// the x-upload-id header. A missing header, or one with other than visible ASCII, ends in
// NOT_BEGUN_TEXT like an unknown id.
std::expected<void, std::string> upload_chunk(shell::CallRequest& request) {
  std::optional<std::vector<std::uint8_t>> from_json;
  const std::vector<std::uint8_t>* chunk = nullptr;
  shell::BodyStream* stream = request.payload.stream.get();
  if (stream) {
    // Written as it arrives; the bytes are taken below.
  } else if (request.payload.is_bytes()) {
    chunk = &request.payload.as_bytes();
  } else {
    from_json = bytes_from_json(request.payload.as_json());
    if (!from_json) return std::unexpected(NOT_BYTES_TEXT);
    chunk = &*from_json;
  }
  std::string id;
  if (const std::string* h = request.headers.get("x-upload-id"))
    if (text::is_visible_ascii(*h)) id = *h;
  fs::path path;
  {
    // The path is copied out and the lock released before any writing, so a slow chunk does not
    // hold up other uploads.
    std::lock_guard lock(table_lock());
    auto it = open_uploads().find(id);
    if (it == open_uploads().end()) return std::unexpected(NOT_BEGUN_TEXT);
    path = it->second;
  }
  Fd fd{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(storage::os_error(errno));
  if (!stream) return write_all(fd.fd, chunk->data(), chunk->size());
  // A chunk is appended whole or not at all: a sender that leaves halfway, or a full disk,
  // leaves the file as it was, so the same chunk can be sent again.
  const off_t before = ::lseek(fd.fd, 0, SEEK_END);
  if (before < 0) return std::unexpected(storage::os_error(errno));
  for (;;) {
    // An empty piece marks the end of the body, and only then does the chunk count as written.
    auto piece = stream->next();
    std::expected<void, std::string> wrote;
    if (!piece)
      wrote = std::unexpected(piece.error());
    else if (piece->empty())
      return {};
    else
      wrote = write_all(fd.fd, piece->data(), piece->size());
    if (!wrote) {
      (void)::ftruncate(fd.fd, before);
      return wrote;
    }
  }
}

// An unknown id is no error, so aborting twice, or after a finish, succeeds too.
std::expected<void, std::string> upload_abort(std::string id) {
  if (auto path = take_upload(id)) ::unlink(path->c_str());
  return {};
}

// The id is spent whatever the outcome: each failure after take_upload deletes the part file, so
// the page has to send it again.
std::expected<files::AttachmentMeta, std::string> upload_finish_attachment(
    lib::App& app, std::string id, std::string object_id, std::string name,
    std::optional<std::uint64_t> size) {
  auto temp = take_upload(id);
  if (!temp) return std::unexpected(temp.error());
  if (auto s = check_size(*temp, size); !s) return std::unexpected(s.error());
  auto files_dir = files::files_dir(app);
  if (!files_dir) {
    ::unlink(temp->c_str());
    return std::unexpected(files_dir.error());
  }
  auto meta = files::store_attachment_in(*files_dir, object_id, name, *temp, true);
  if (!meta) ::unlink(temp->c_str());
  return meta;
}

std::expected<json, std::string> upload_finish_put(std::string id, std::string dir,
                                                   std::string name,
                                                   std::optional<std::uint64_t> size) {
  // Checked before the entry is taken, so a refused folder leaves the upload open for another try.
  if (!media::page_path_ok(dir)) return std::unexpected(files::PATH_REFUSED_TEXT);
  auto temp = take_upload(id);
  if (!temp) return std::unexpected(temp.error());
  if (auto s = check_size(*temp, size); !s) return std::unexpected(s.error());
  // Asked before finish_into, which moves or deletes the part file. True means the name already
  // holds these bytes, and the page gets created as false.
  const bool existed = same_content(fs::path(dir) / files::safe_file_name(name), *temp);
  auto placed = finish_into(dir, *temp, name);
  if (!placed) {
    // The bytes stay: the page may finish again or abort.
    reopen(id, *temp);
    return std::unexpected(placed.error());
  }
  json out = json::object();
  out["path"] = storage::path_text(*placed);
  out["created"] = !existed;
  return out;
}

// Places like upload_finish_put, but checks no length and answers with the path alone. A failed
// placement likewise leaves the id open.
std::expected<std::string, std::string> upload_finish_into(std::string id, std::string dir,
                                                           std::string name) {
  if (!media::page_path_ok(dir)) return std::unexpected(files::PATH_REFUSED_TEXT);
  auto temp = take_upload(id);
  if (!temp) return std::unexpected(temp.error());
  auto placed = finish_into(dir, *temp, name);
  if (!placed) {
    reopen(id, *temp);
    return std::unexpected(placed.error());
  }
  return storage::path_text(*placed);
}

// The pool name is the content's digest plus the extension, so the same bytes with the same
// extension arrive at the same name. Failing to get the pool folder or the digest deletes the part
// file; a failed move keeps it and reopens the id.
std::expected<std::string, std::string> upload_finish_media(lib::App& app, std::string id,
                                                            std::string ext) {
  auto temp = take_upload(id);
  if (!temp) return std::unexpected(temp.error());
  auto pool = media::media_dir(app);
  if (!pool) {
    ::unlink(temp->c_str());
    return std::unexpected(pool.error());
  }
  auto digest = content_hash(*temp);
  if (!digest) {
    ::unlink(temp->c_str());
    return std::unexpected(digest.error());
  }
  const std::string name = *digest + "." + ext_rule(ext);
  const fs::path target = *pool / name;
  std::error_code ec;
  // file_size runs while the arguments are evaluated, so ec is set by the time it is tested. If
  // the size could not be read, the part file is moved rather than deleted on the strength of a
  // bad number.
  if (media::reuse_content(target, fs::file_size(*temp, ec)) && !ec) {
    ::unlink(temp->c_str());
    return name;
  }
  if (auto m = move_file(*temp, target); !m) {
    reopen(id, *temp);
    return std::unexpected(m.error());
  }
  return name;
}

}  // namespace upload
