/*
 * Media named in a JSON value is staged by walking down to its strings, linking or copying the
 * first component each names below the source folder, and rewriting the string to point into
 * staging; folders go through a recursive mirror that carries its ancestors in a Walk. Uploads
 * take a separate path: UploadBody owns an open file and hands it out in bounded reads, and
 * body_source wraps it as a request body.
 */
#include "src/review/xfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "src/core/text.h"
#include "src/files/exportfs.h"
#include "src/review/prep.h"
#include "src/review/rules.h"

namespace fb {

// Status 403 gives "http:403"; the detail for LocalChanged and DiskIo stays in text.
std::string XErr::code() const {
  switch (kind) {
    case Kind::Code:
      return text;
    case Kind::Http:
      return "http:" + std::to_string(status);
    case Kind::LocalChanged:
      return "local:changed";
    case Kind::DiskIo:
      return "disk:io";
  }
  return text;
}

namespace xfer {
namespace {

namespace fs = std::filesystem;

// A path's components as a path prefix compares them: the root as "/", repeated separators and
// "." left out, ".." kept.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's string, which must outlive them. "/m//src/./a/" gives "/",
  // "m", "src", "a".
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

using Id = std::pair<dev_t, ino_t>;

struct Walk {
  std::vector<Id> path;   // the source folders from the top down to the one being listed
  std::optional<Id> out;  // the destination's top folder, once made
};

std::expected<void, std::string> mirror(const fs::path& source, const fs::path& destination,
                                        Walk& walk) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(storage::os_error(errno));
  const Id id{st.st_dev, st.st_ino};
  // A link back to a folder on the way down would repeat the tree without end.
  if (std::find(walk.path.begin(), walk.path.end(), id) != walk.path.end())
    return std::unexpected(std::string("asset"));
  if (int err = storage::create_dir_all(destination))
    return std::unexpected(storage::os_error(err));
  // Recorded before the listing, as the new folder may turn up in it: mirroring /a into /a/copy
  // would otherwise descend into copy and fill it from itself.
  if (!walk.out) {
    struct stat made {};
    if (::stat(destination.c_str(), &made) != 0) return std::unexpected(storage::os_error(errno));
    walk.out = Id{made.st_dev, made.st_ino};
  }
  walk.path.push_back(id);
  std::error_code ec;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    const fs::path target = destination / entry.filename();
    struct stat es {};
    // stat follows links, so a link to a folder is mirrored as a folder; an entry it cannot reach,
    // such as a dangling link, goes to link_or_copy like a file.
    const bool folder = ::stat(entry.c_str(), &es) == 0 && S_ISDIR(es.st_mode);
    std::expected<void, std::string> done;
    if (!folder)
      done = prep::link_or_copy(entry, target);
    else if (Id{es.st_dev, es.st_ino} != *walk.out)  // the copy itself, when it lies inside
      done = mirror(entry, target, walk);
    if (!done) return done;
  }
  if (ec) return std::unexpected(storage::os_error(ec.value()));
  // Only ancestors stay on the path, so two sibling links to one folder are both mirrored. Error
  // returns skip this because the whole walk ends with them.
  walk.path.pop_back();
  return {};
}

std::expected<void, std::string> stage_text(json& value, std::span<const std::string_view> inside,
                                            const fs::path& source, const fs::path& staging,
                                            std::set<std::string>& staged) {
  const std::string text_path = value.get<std::string>();
  const std::vector<std::string_view> parts = components(text_path);
  // The size test also guarantees that rest has a first component. With source /m/src and staging
  // /s, the text "/m/src/a/b.png" leaves "a" and "b.png": a is staged once and the text becomes
  // "/s/a/b.png".
  if (parts.size() <= inside.size() || !std::equal(inside.begin(), inside.end(), parts.begin()))
    return {};
  const std::span<const std::string_view> rest = std::span(parts).subspan(inside.size());
  if (std::find(rest.begin(), rest.end(), "..") != rest.end()) return {};
  const std::string top(rest.front());
  if (!staged.contains(top)) {
    if (int err = storage::create_dir_all(staging)) return std::unexpected(storage::os_error(err));
    const fs::path from = source / top;
    std::error_code ec;
    const fs::file_status st = fs::status(from, ec);
    std::expected<void, std::string> done;
    if (fs::is_directory(st))
      done = link_tree(from, staging / top);
    else if (fs::is_regular_file(st))
      done = prep::link_or_copy(from, staging / top);
    else
      done = std::unexpected(std::string("asset"));
    if (!done) return done;
    // Recorded only after success, so later texts under the same top are just rewritten.
    staged.insert(top);
  }
  fs::path out = staging;
  for (std::string_view part : rest) out /= part;
  value = text::to_valid_utf8(out.string());
  return {};
}

std::expected<void, std::string> stage_value(json& value, std::span<const std::string_view> inside,
                                             const fs::path& source, const fs::path& staging,
                                             std::set<std::string>& staged) {
  if (value.is_string()) return stage_text(value, inside, source, staging, staged);
  // Iterating an object yields its member values, so keys are never rewritten; numbers, booleans
  // and null pass through untouched.
  if (value.is_array() || value.is_object())
    for (json& item : value)
      if (auto done = stage_value(item, inside, source, staging, staged); !done) return done;
  return {};
}

}  // namespace

fs::path tmp_path(const fs::path& root, std::string_view name) {
  return root / "tmp" / (rules::safe_file_name(name) + ".mp4");
}

std::expected<void, std::string> stage_folder(json& value, const fs::path& source,
                                              const fs::path& staging,
                                              std::set<std::string>& staged) {
  // Kept in a named string because the views in inside point into it for the whole walk.
  const std::string source_text = source.string();
  const std::vector<std::string_view> inside = components(source_text);
  return stage_value(value, inside, source, staging, staged);
}

std::expected<void, std::string> link_tree(const fs::path& source, const fs::path& destination) {
  Walk walk;
  return mirror(source, destination, walk);
}

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  return exportfs::disk_free_bytes(path);
}

// The initialisers follow the order of the fields: size_ reads file_ after the move and left_
// copies size_, so reordering the declarations would break them.
UploadBody::UploadBody(storage::OpenFile file, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                       ReadFn read)
    : file_(std::move(file)),
      size_(file_.size()),
      left_(size_),
      counter_(std::move(counter)),
      read_(read ? read : &::read) {
  // Nothing is asked of an empty body: it is over before it starts.
  if (left_ == 0) file_ = storage::OpenFile{};
}

std::expected<std::size_t, std::string> UploadBody::next(std::span<char> into) {
  if (!is_open() || into.empty()) return 0;
  // The request asks for no more than the size it announced; past it the file is done with.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::min(into.size(), BODY_CHUNK), left_));
  // A 600 KiB file read into a 1 MiB buffer goes out as 256, 256 and 88 KiB. A read interrupted by
  // a signal is simply tried again.
  ssize_t got;
  do {
    got = read_(file_.fd(), into.data(), want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Saved first, since closing the file may change errno.
    const int err = errno;
    file_ = storage::OpenFile{};
    return std::unexpected(storage::os_error(err));
  }
  // The file has shrunk since it was opened; the body ends here, short of the announced size.
  if (got == 0) {
    file_ = storage::OpenFile{};
    return 0;
  }
  if (counter_) counter_->fetch_add(static_cast<std::uint64_t>(got));
  left_ -= static_cast<std::uint64_t>(got);
  if (left_ == 0) file_ = storage::OpenFile{};
  return static_cast<std::size_t>(got);
}

llm::BodySource body_source(std::shared_ptr<UploadBody> body) {
  llm::BodySource source;
  // Read before the lambda takes body, which leaves the pointer null; from then on the lambda
  // keeps the stream alive.
  source.length = body->size();
  source.read = [body = std::move(body)](std::span<char> into) { return body->next(into); };
  return source;
}

}  // namespace xfer
}  // namespace fb
