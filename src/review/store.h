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

#include "src/core/json_strict.h"
#include "src/core/json_write.h"
#include "src/shell/json.h"

namespace fb {

using jsonx::json;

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

// Where in a document a repeated key is a fault: in a record it fails the whole document, in a
// map keyed by text and in a value kept as given the later value wins.
struct Shape {
  enum class Kind { Free, Record, Map, List };
  Kind kind = Kind::Free;
  // Record: the fields that hold records, maps or lists of them (every other field is free).
  std::span<const std::pair<std::string_view, const Shape*>> fields = {};
  // Map: its values; List: its items.
  const Shape* of = nullptr;
};
bool keeps_later(const Shape& top, std::span<const jsonx::Step> where);

// The load discipline: reads root / name, parses it with the document's shape and hands the
// value to `read`. True when `read` took a document. A file that cannot be read is the empty
// state, silently; one that does not parse or that `read` refuses is renamed to
// "<name>.bad-<seconds>" (".json" becoming ".json.bad-…"), told to the network and action logs
// ("fb.store.bad"), and is the empty state too. The caller resets its document on false.
bool load_doc(const std::filesystem::path& root, std::string_view name, const Shape& shape,
              const std::function<bool(json& value)>& read);
// The save discipline: the document's pretty text (`write` fills the writer) through
// storage::atomic_write to root / name. The writer's or the atomic writer's error text on
// failure, the previous file then untouched.
std::expected<void, std::string> save_doc(const std::filesystem::path& root, std::string_view name,
                                          const std::function<void(jsonx::PrettyWriter&)>& write);

// Readers of one record field: true when the value is of the field's JSON type and width (an
// integer written with a fraction or an exponent is not an integer). "or_null" fields read null
// as none. Texts and values are moved out of the tree.
namespace field {
bool text(json& v, std::string& out);
bool text_or_null(json& v, std::optional<std::string>& out);
bool i64(const json& v, std::int64_t& out);
bool i64_or_null(const json& v, std::optional<std::int64_t>& out);
bool u64(const json& v, std::uint64_t& out);
bool u32(const json& v, std::uint32_t& out);
bool boolean(const json& v, bool& out);
void any(json& v, json& out);
// A JSON array, each item read by `item` into a new element of out.
template <class T, class Item>
bool list(json& v, std::vector<T>& out, Item&& item) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (json& e : v) {
    out.emplace_back();
    if (!item(e, out.back())) return false;
  }
  return true;
}
// A JSON object keyed by text, each value read by `value`; a key given twice kept its later
// value in the parse.
template <class T, class Value>
bool map(json& v, std::map<std::string, T>& out, Value&& value) {
  if (!v.is_object()) return false;
  out.clear();
  for (auto& [k, e] : v.get_ref<json::object_t&>()) {
    T got{};
    if (!value(e, got)) return false;
    out.insert_or_assign(k, std::move(got));
  }
  return true;
}
}  // namespace field

// Writes an optional field: the value, or null.
template <class T, class Put>
void put_or_null(jsonx::PrettyWriter& w, const std::optional<T>& v, Put&& put) {
  if (v)
    put(*v);
  else
    w.null();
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
