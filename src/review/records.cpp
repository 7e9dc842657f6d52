/*
 * Converts the record enums and a preparation's duration to their stored form and back. The codecs
 * go through the same text functions as other callers, and a reader given an unknown value returns
 * false and leaves its output unchanged.
 */
#include "src/review/records.h"

#include <cmath>

namespace fb {

std::string_view kind_text(DlKind kind) {
  return kind == DlKind::Version ? "version" : "answer";
}

std::optional<DlKind> kind_of(std::string_view text) {
  if (text == "version") return DlKind::Version;
  if (text == "answer") return DlKind::Answer;
  return std::nullopt;
}

std::string_view local_text(LocalState state) {
  switch (state) {
    case LocalState::Ok:
      return "ok";
    case LocalState::Missing:
      return "missing";
    case LocalState::Gone:
      return "gone";
  }
  // Reached only by a value outside the enum.
  return "gone";
}

std::optional<LocalState> local_of(std::string_view text) {
  if (text == "ok") return LocalState::Ok;
  if (text == "missing") return LocalState::Missing;
  if (text == "gone") return LocalState::Gone;
  return std::nullopt;
}

namespace store {

bool Codec<DlKind>::read(json& v, DlKind& out) {
  // The type is checked first because get_ref throws on a value that is not a string.
  const auto kind = v.is_string() ? kind_of(v.get_ref<const std::string&>()) : std::nullopt;
  if (kind) out = *kind;
  return kind.has_value();
}

bool Codec<LocalState>::read(json& v, LocalState& out) {
  const auto state = v.is_string() ? local_of(v.get_ref<const std::string&>()) : std::nullopt;
  if (state) out = *state;
  return state.has_value();
}

bool read_dur(json& v, Prep& out) {
  if (!v.is_number()) return false;
  out.dur = v.get<double>();
  return true;
}

void write_dur(jsonx::PrettyWriter& w, const Prep& p) {
  // NaN, infinity and -1.5 all become 0.0, and so does -0.0, which is not above zero.
  w.real(std::isfinite(p.dur) && p.dur > 0 ? p.dur : 0.0);
}

}  // namespace store
}  // namespace fb
