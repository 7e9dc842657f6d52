#pragma once
// How the engine files' records are read and written: each record is one table of its fields
// (`Record<R>::fields`), and each field's type says how its value is read strictly (JSON type,
// width, no fraction in an integer, null only where the type allows none) and written. The same
// tables say where a repeated key fails a document (in a record) and where the later value wins
// (in a map keyed by text, in a value kept as given).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/json_strict.h"
#include "src/core/json_write.h"
#include "src/shell/json.h"

namespace fb {

using jsonx::json;

namespace store {

// The place of a value in a document, for the rule on repeated keys.
struct Shape {
  enum class Kind { Free, Record, Map, List };
  Kind kind = Kind::Free;
  // Record: the shape of a member by its key (none for a key the record does not know).
  const Shape* (*member)(std::string_view key) = nullptr;
  // Map: its values; List: its items.
  const Shape* of = nullptr;
};
// True where a key given twice keeps its later value: anywhere but in a record.
bool keeps_later(const Shape& top, std::span<const jsonx::Step> where);

// How one type of value is read (true when the JSON value fits) and written.
template <class T>
struct Codec;

// The fields of a record, in their written order: `static constexpr std::array fields`.
template <class R>
struct Record;
template <class R>
concept HasFields = requires {
  Record<R>::fields;
};

template <class R>
struct Field {
  std::string_view key;
  bool required = false;
  bool (*read)(json& v, R& out) = nullptr;
  void (*write)(jsonx::PrettyWriter& w, const R& r) = nullptr;
  const Shape* shape = nullptr;
};

template <class T>
struct ShapeOf {
  static constexpr Shape value{};
};
template <class T>
struct ShapeOf<std::vector<T>> {
  static constexpr Shape value{Shape::Kind::List, nullptr, &ShapeOf<T>::value};
};
template <class T>
struct ShapeOf<std::map<std::string, T>> {
  static constexpr Shape value{Shape::Kind::Map, nullptr, &ShapeOf<T>::value};
};
template <class T>
struct ShapeOf<std::optional<T>> : ShapeOf<T> {};
template <class R>
const Shape* member_shape(std::string_view key) {
  for (const auto& f : Record<R>::fields)
    if (f.key == key) return f.shape;
  return nullptr;
}
template <HasFields R>
struct ShapeOf<R> {
  static constexpr Shape value{Shape::Kind::Record, &member_shape<R>};
};

enum class Need { Optional, Required };

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

// The field of record member M, read and written by its type's codec.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::record> member(std::string_view key,
                                                               Need need = Need::Optional) {
  using R = typename MemberOf<decltype(M)>::record;
  using T = typename MemberOf<decltype(M)>::type;
  return {key, need == Need::Required, [](json& v, R& r) { return Codec<T>::read(v, r.*M); },
          [](jsonx::PrettyWriter& w, const R& r) { Codec<T>::write(w, r.*M); }, &ShapeOf<T>::value};
}

// A record: an object whose known keys are read once each (the parse refused repeats), unknown
// keys skipped, every required field present.
template <class R, std::size_t N>
bool read_record(json& v, R& out, const std::array<Field<R>, N>& fields) {
  static_assert(N <= 32);
  if (!v.is_object()) return false;
  std::uint32_t have = 0;
  for (auto& [k, value] : v.get_ref<json::object_t&>()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].key != k) continue;
      if (!fields[i].read(value, out)) return false;
      have |= std::uint32_t{1} << i;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !(have >> i & 1)) return false;
  return true;
}

template <class R, std::size_t N>
void write_record(jsonx::PrettyWriter& w, const R& r, const std::array<Field<R>, N>& fields) {
  w.begin_object();
  for (const Field<R>& f : fields) {
    w.key(f.key);
    f.write(w, r);
  }
  w.end_object();
}

template <HasFields R>
struct Codec<R> {
  static bool read(json& v, R& out) { return read_record(v, out, Record<R>::fields); }
  static void write(jsonx::PrettyWriter& w, const R& r) { write_record(w, r, Record<R>::fields); }
};

// A JSON integer that fits a signed 64-bit value (no fraction, no exponent), else none.
using jsonx::as_i64;

// Texts and values are moved out of the parsed tree.
template <>
struct Codec<std::string> {
  static bool read(json& v, std::string& out);
  static void write(jsonx::PrettyWriter& w, const std::string& s) { w.text(s); }
};
template <>
struct Codec<std::int64_t> {
  static bool read(json& v, std::int64_t& out);
  static void write(jsonx::PrettyWriter& w, std::int64_t n) { w.integer(n); }
};
template <>
struct Codec<std::uint64_t> {
  static bool read(json& v, std::uint64_t& out);
  static void write(jsonx::PrettyWriter& w, std::uint64_t n) { w.natural(n); }
};
template <>
struct Codec<std::uint32_t> {
  static bool read(json& v, std::uint32_t& out);
  static void write(jsonx::PrettyWriter& w, std::uint32_t n) { w.natural(n); }
};
template <>
struct Codec<bool> {
  static bool read(json& v, bool& out);
  static void write(jsonx::PrettyWriter& w, bool b) { w.boolean(b); }
};
// Any JSON value, kept as given; written with the keys of its objects in byte order.
template <>
struct Codec<json> {
  static bool read(json& v, json& out) {
    out = std::move(v);
    return true;
  }
  static void write(jsonx::PrettyWriter& w, const json& v) { w.sorted(v); }
};
// "or null": null and an absent key alike are none.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(v, *out);
  }
  static void write(jsonx::PrettyWriter& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};
template <class T>
struct Codec<std::vector<T>> {
  static bool read(json& v, std::vector<T>& out) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (json& e : v) {
      out.emplace_back();
      if (!Codec<T>::read(e, out.back())) return false;
    }
    return true;
  }
  static void write(jsonx::PrettyWriter& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& e : list) Codec<T>::write(w, e);
    w.end_array();
  }
};
// A map keyed by text: a key given twice kept its later value in the parse; written in
// ascending byte order of the keys.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return false;
    out.clear();
    for (auto& [k, e] : v.get_ref<json::object_t&>()) {
      T got{};
      if (!Codec<T>::read(e, got)) return false;
      out.insert_or_assign(k, std::move(got));
    }
    return true;
  }
  static void write(jsonx::PrettyWriter& w, const std::map<std::string, T>& map) {
    w.begin_object();
    for (const auto& [k, e] : map) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};
// A two-element array of texts.
template <>
struct Codec<std::pair<std::string, std::string>> {
  static bool read(json& v, std::pair<std::string, std::string>& out) {
    return v.is_array() && v.size() == 2 && Codec<std::string>::read(v[0], out.first) &&
           Codec<std::string>::read(v[1], out.second);
  }
  static void write(jsonx::PrettyWriter& w, const std::pair<std::string, std::string>& p) {
    w.begin_array();
    w.text(p.first);
    w.text(p.second);
    w.end_array();
  }
};

}  // namespace store
}  // namespace fb
