#pragma once
// The review exchange's store: its two folders, the one way its five engine files are read (a
// missing file is the empty state, an unparsable one is set aside) and written (whole, pretty,
// atomically), the drafts document and the exchange's identifiers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/json_write.h"
#include "src/review/codec.h"

namespace fb {

struct Prefs;

// The exchange's folder set: the engine folder with the five files and the staging folder, and
// the files folder in effect (received and sent entries).
struct FbDirs {
  std::filesystem::path root;
  std::filesystem::path files;

  // The set with the files folder that prefs.json names (when not blank, as stored), else
  // root / "files". Whether that folder exists is not checked.
  static FbDirs current(const std::filesystem::path& root);
  // The same from preferences already loaded.
  static FbDirs with(const std::filesystem::path& root, const Prefs& prefs);
};

namespace store {

// The engine folder of this run: "feedback" in the application data folder, worked out on the
// first call (the start-up makes it) and kept for the whole run.
const std::filesystem::path& engine_dir();
// The set kept from start-up: the engine folder with its default files folder.
const FbDirs& start_dirs();
// root / "files", used while prefs.json names no files folder.
std::filesystem::path default_files(const std::filesystem::path& root);

// What the network log says when an engine file is set aside.
inline constexpr std::string_view BAD_FILE_LINE =
    "фидбэк: файл движка не читается — отложен в сторону, начат чистый";

// The load discipline: reads root / name, parses it with the document's shape and hands the
// value to `read`. True when `read` took a document. A file that cannot be read is the empty
// state, silently; one that does not parse or that `read` refuses is renamed to
// "<name>.bad-<seconds>" (".json" becoming ".json.bad-…"), told to the network and action logs
// ("fb.store.bad"), and is the empty state too. The caller resets its document on false.
bool load_doc(const std::filesystem::path& root, std::string_view name, const Shape& shape,
              const std::function<bool(json& value)>& read);
// Tests: called when a file has failed to parse, before it is set aside.
void set_before_aside_for_test(std::function<void()> hook);
// The save discipline: the document's pretty text (`write` fills the writer) through
// storage::atomic_write to root / name. The writer's or the atomic writer's error text on
// failure, the previous file then untouched.
std::expected<void, std::string> save_doc(const std::filesystem::path& root, std::string_view name,
                                          const std::function<void(jsonx::PrettyWriter&)>& write);

// The two disciplines for a document that its codec reads and writes whole.
template <class Doc>
Doc load_whole(const std::filesystem::path& root, std::string_view name) {
  Doc doc;
  if (!load_doc(root, name, ShapeOf<Doc>::value, [&](json& v) { return Codec<Doc>::read(v, doc); }))
    doc = Doc{};
  return doc;
}
template <class Doc>
std::expected<void, std::string> save_whole(const std::filesystem::path& root,
                                            std::string_view name, const Doc& doc) {
  return save_doc(root, name, [&](jsonx::PrettyWriter& w) { Codec<Doc>::write(w, doc); });
}

// drafts.json: thread id text → draft text, written in ascending byte order of the keys.
using Drafts = std::map<std::string, std::string>;
Drafts load_drafts_in(const std::filesystem::path& root);
std::expected<void, std::string> save_drafts_in(const std::filesystem::path& root,
                                                const Drafts& drafts);

// A version-4 UUID text (8-4-4-4-12 lower-case hexadecimal digits) from two keyed SipHash-1-3
// hashes of the wall clock's nanoseconds, a process-wide counter and the process id. The keys
// are the calling thread's, drawn once from the system's random source; every hash takes the
// current pair and moves k0 on by one.
std::string new_uuid();
// The parts of new_uuid, for tests: one hash of (nanoseconds 16 bytes, counter 8, process id 4,
// salt 8, all little-endian) under the key (k0, k1); the text of two hashes with the version and
// variant bits set.
std::uint64_t uuid_hash(std::uint64_t k0, std::uint64_t k1, unsigned __int128 nanos,
                        std::uint64_t counter, std::uint32_t pid, std::uint64_t salt);
std::string uuid_text(std::uint64_t h1, std::uint64_t h2);
// Tests: the calling thread's key pair from now on.
void set_thread_keys_for_test(std::uint64_t k0, std::uint64_t k1);

}  // namespace store
}  // namespace fb
