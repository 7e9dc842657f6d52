// The argument readers of the DOCX writer's rows: part of the program, since the command table
// reads the arguments before the document module is loaded.
#include "src/files/docx.h"

namespace args {
namespace {

// Reads one member into its field; false with the cause when it does not fit.
template <class T>
bool read_into(const json& x, T& field, std::string& cause) {
  // The field's type picks the Reader, so one helper serves strings, numbers, flags and the row
  // list. On failure the field keeps its value and the cause is left for the caller.
  auto got = Reader<T>::read(x, cause);
  if (!got) return false;
  field = std::move(*got);
  return true;
}

}  // namespace

std::optional<docx::DocxRow> Reader<docx::DocxRow>::read(const json& v, std::string& cause) {
  docx::DocxRow row;
  // Binds the cause once, so each line below names only a value and its field.
  auto take = [&cause](const json& x, auto& field) { return read_into(x, field, cause); };
  if (v.is_object()) {
    // kind is the only required key, since it decides how the row is written. Other missing keys
    // keep their defaults: {"kind":"h"} has level 0, which the writer turns into Heading1.
    auto kind = v.find("kind");
    if (kind == v.end()) {
      cause = args::missing_field("kind");
      return std::nullopt;
    }
    if (!take(*kind, row.kind)) return std::nullopt;
    // The end test comes first, so an absent key is never dereferenced; a key that is present but
    // does not fit fails the whole row.
    if (auto it = v.find("level"); it != v.end() && !take(*it, row.level)) return std::nullopt;
    if (auto it = v.find("ordered"); it != v.end() && !take(*it, row.ordered)) return std::nullopt;
    if (auto it = v.find("text"); it != v.end() && !take(*it, row.text)) return std::nullopt;
    if (auto it = v.find("data"); it != v.end() && !take(*it, row.data)) return std::nullopt;
    return row;
  }
  if (v.is_array()) {
    // An empty array lacks the required kind. Shorter arrays than five are accepted: ["h", 2] sets
    // kind and level and leaves the rest at their defaults.
    if (v.empty()) {
      cause = "invalid length 0, expected struct DocxRow with 5 elements";
      return std::nullopt;
    }
    // Extra elements are refused, whereas unknown keys of an object are simply not looked at.
    if (v.size() > 5) {
      cause = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
      return std::nullopt;
    }
    // Positions follow the field order of DocxRow, so reordering that struct's fields means
    // changing these indexes too.
    if (!take(v[0], row.kind)) return std::nullopt;
    if (v.size() > 1 && !take(v[1], row.level)) return std::nullopt;
    if (v.size() > 2 && !take(v[2], row.ordered)) return std::nullopt;
    if (v.size() > 3 && !take(v[3], row.text)) return std::nullopt;
    if (v.size() > 4 && !take(v[4], row.data)) return std::nullopt;
    return row;
  }
  cause = invalid_type(v, expected);
  return std::nullopt;
}

// Neither member is required: {} and [] both give a document with an empty title and no rows.
std::optional<docx::DocxDoc> Reader<docx::DocxDoc>::read(const json& v, std::string& cause) {
  docx::DocxDoc doc;
  auto take = [&cause](const json& x, auto& field) { return read_into(x, field, cause); };
  if (v.is_object()) {
    if (auto it = v.find("title"); it != v.end() && !take(*it, doc.title)) return std::nullopt;
    // One row that does not fit fails the document, so no partly read document reaches the writer.
    if (auto it = v.find("rows"); it != v.end() && !take(*it, doc.rows)) return std::nullopt;
    return doc;
  }
  if (v.is_array()) {
    if (v.size() > 2) {
      cause = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
      return std::nullopt;
    }
    if (v.size() > 0 && !take(v[0], doc.title)) return std::nullopt;
    if (v.size() > 1 && !take(v[1], doc.rows)) return std::nullopt;
    return doc;
  }
  cause = invalid_type(v, expected);
  return std::nullopt;
}

}  // namespace args
