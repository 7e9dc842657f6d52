#pragma once
// Reading one keyed argument of a page call, with the refusal texts the page knows.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/shell/json.h"

namespace args {

using json = jsonx::json;

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string unexpected(const json& v);
std::string invalid_type(const json& v, std::string_view expected);
std::string invalid_value(const json& v, std::string_view expected);
// An array of n elements where another count was expected.
std::string invalid_length(std::size_t n, std::string_view expected);
// A record's member that is required and absent.
std::string missing_field(std::string_view key);

// Texts of a refused keyed argument.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);

template <class T>
struct Reader;  // read(const json&, std::string& cause) -> std::optional<T>

template <class T>
std::optional<T> read_value(const json& v, std::string& cause) {
  return Reader<T>::read(v, cause);
}

template <>
struct Reader<json> {
  static constexpr std::string_view expected = "any value";
  static std::optional<json> read(const json& v, std::string&) { return v; }
};

template <>
struct Reader<std::string> {
  static constexpr std::string_view expected = "a string";
  static std::optional<std::string> read(const json& v, std::string& cause) {
    if (v.is_string()) return v.get<std::string>();
    cause = invalid_type(v, expected);
    return std::nullopt;
  }
};

template <>
struct Reader<bool> {
  static constexpr std::string_view expected = "a boolean";
  static std::optional<bool> read(const json& v, std::string& cause) {
    if (v.is_boolean()) return v.get<bool>();
    cause = invalid_type(v, expected);
    return std::nullopt;
  }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// An integer that fits T, refused with `expected` naming what was wanted: a number with a fraction
// or an exponent is of the wrong type, an integer out of range has the wrong value.
template <class T>
std::optional<T> read_integer(const json& v, std::string& cause, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    cause = invalid_value(v, expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    }
    cause = invalid_value(v, expected);
    return std::nullopt;
  }
  cause = invalid_type(v, expected);
  return std::nullopt;
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static constexpr std::string_view expected = int_name<T>();
  static std::optional<T> read(const json& v, std::string& cause) {
    return read_integer<T>(v, cause, expected);
  }
};

template <>
struct Reader<double> {
  static constexpr std::string_view expected = "f64";
  static std::optional<double> read(const json& v, std::string& cause) {
    if (v.is_number()) return v.get<double>();
    cause = invalid_type(v, expected);
    return std::nullopt;
  }
};

// A JSON array whose every element `Item` reads (its read(v, cause) gives an optional value); the
// first refused element ends the reading.
template <class Item>
auto read_list(const json& v, std::string& cause)
    -> std::optional<std::vector<typename decltype(Item::read(v, cause))::value_type>> {
  using T = typename decltype(Item::read(v, cause))::value_type;
  if (!v.is_array()) {
    cause = invalid_type(v, "a sequence");
    return std::nullopt;
  }
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto x = Item::read(item, cause);
    if (!x) return std::nullopt;
    out.push_back(std::move(*x));
  }
  return out;
}

template <class T>
struct Reader<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static std::optional<std::vector<T>> read(const json& v, std::string& cause) {
    return read_list<Reader<T>>(v, cause);
  }
};

// Exactly N elements in a JSON array ("an array of length N"): elements are read in order, then a
// short array is refused with its length, a long one with "fewer elements in array".
template <std::size_t N>
struct ArrayText {
  static_assert(N > 0 && N < 10);
  static constexpr std::string_view head = "an array of length ";
  static constexpr auto text = [] {
    std::array<char, head.size() + 1> t{};
    std::copy(head.begin(), head.end(), t.begin());
    t.back() = static_cast<char>('0' + N);
    return t;
  }();
  static constexpr std::string_view view{text.data(), text.size()};
};

template <class T, std::size_t N>
struct Reader<std::array<T, N>> {
  static constexpr std::string_view expected = ArrayText<N>::view;
  static std::optional<std::array<T, N>> read(const json& v, std::string& cause) {
    if (!v.is_array()) {
      cause = invalid_type(v, expected);
      return std::nullopt;
    }
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i == v.size()) {
        cause = invalid_length(i, expected);
        return std::nullopt;
      }
      auto x = Reader<T>::read(v[i], cause);
      if (!x) return std::nullopt;
      out[i] = std::move(*x);
    }
    if (v.size() > N) {
      cause = invalid_length(v.size(), "fewer elements in array");
      return std::nullopt;
    }
    return out;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static std::optional<std::map<std::string, T>> read(const json& v, std::string& cause) {
    if (!v.is_object()) {
      cause = invalid_type(v, expected);
      return std::nullopt;
    }
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto x = Reader<T>::read(it.value(), cause);
      if (!x) return std::nullopt;
      out.emplace(it.key(), std::move(*x));
    }
    return out;
  }
};

// An optional argument: null reads as absent.
template <class T>
struct Reader<std::optional<T>> {
  static constexpr std::string_view expected = Reader<T>::expected;
  static std::optional<std::optional<T>> read(const json& v, std::string& cause) {
    if (v.is_null()) return std::optional<std::optional<T>>(std::in_place);
    auto x = Reader<T>::read(v, cause);
    if (!x) return std::nullopt;
    return std::optional<T>(std::move(*x));
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The keyed argument `key` of a call's argument object `arguments`, read by Reader<T>: the value,
// or the refusal the page gets ("invalid args `key` for command `command`: ..."). An absent key
// (or arguments that are no object) is missing, except for an optional T, which then holds none.
template <class T>
std::expected<T, std::string> read_key(const json& arguments, std::string_view key,
                                       std::string_view command) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end()) {
      std::string cause;
      auto v = Reader<T>::read(*it, cause);
      if (!v) return std::unexpected(invalid_args(key, command, cause));
      return std::move(*v);
    }
  }
  if constexpr (is_optional<T>::value)
    return T{};
  else
    return std::unexpected(invalid_args(key, command, missing_key(command, key)));
}

// One member of a record the page sends: its key, whether it must be there, and how its value is
// read into the record.
template <class T>
struct Field {
  std::string_view key;
  bool required = false;
  bool (*read)(const json& v, T& into, std::string& cause) = nullptr;
};

template <auto P>
struct member_types;
template <class T, class M, M T::*P>
struct member_types<P> {
  using owner = T;
  using type = M;
};

// The field of a data member, its value read by the member type's Reader.
template <auto P>
constexpr Field<typename member_types<P>::owner> field(std::string_view key,
                                                       bool required = false) {
  using T = typename member_types<P>::owner;
  using M = typename member_types<P>::type;
  return {key, required, [](const json& v, T& into, std::string& cause) {
            auto got = Reader<M>::read(v, cause);
            if (!got) return false;
            into.*P = std::move(*got);
            return true;
          }};
}

// A record from a JSON object, whose keys not among the fields are ignored, or from an array of
// its members in the fields' order, which must reach the last required one. `expected` names the
// record ("struct AggReq").
template <class T, std::size_t N>
std::optional<T> read_fields(const json& v, const Field<T> (&fields)[N], std::string_view expected,
                             std::string& cause) {
  T r{};
  if (v.is_object()) {
    bool seen[N] = {};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() != fields[i].key) continue;
        if (!fields[i].read(it.value(), r, cause)) return std::nullopt;
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) {
        cause = missing_field(fields[i].key);
        return std::nullopt;
      }
    return r;
  }
  if (v.is_array()) {
    std::size_t least = 0;
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required) least = i + 1;
    if (v.size() > N) {
      cause = invalid_length(v.size(), "fewer elements in array");
      return std::nullopt;
    }
    if (v.size() < least) {
      cause = invalid_length(v.size(),
                             std::string(expected) + " with " + std::to_string(N) + " elements");
      return std::nullopt;
    }
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!fields[i].read(v[i], r, cause)) return std::nullopt;
    return r;
  }
  cause = invalid_type(v, expected);
  return std::nullopt;
}

}  // namespace args
