/*
 * Turns the service's JSON replies into typed records and builds the JSON bodies sent to it. The
 * readers share read_as, which runs the record's codec over a copy and reports a misfit as one
 * fixed error, so a caller gets a whole record or none. The body builders trim the user's text and
 * settle what blank or missing input means before it is sent. reject and answer then turn results
 * into the form the page commands return.
 */
#include "src/review/api.h"

#include "src/core/text.h"

namespace fb {
namespace {

// One error for every misfit, with http fixed at 200: the call itself went through and only its
// content could not be used.
api::FbError unreadable() {
  api::FbError e;
  e.code = "net:parse";
  e.http = 200;
  return e;
}

// The record read from a copy of the answer (the codecs move texts out of what they read).
template <class R>
std::expected<R, api::FbError> read_as(const json& value) {
  json copy = value;
  R out;
  if (!store::Codec<R>::read(copy, out)) return std::unexpected(unreadable());
  return out;
}

json optional_text(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

json optional_natural(const std::optional<std::uint64_t>& n) {
  return n ? json(*n) : json(nullptr);
}

}  // namespace

// A text goes out without quotes, while other values become their JSON form: 5 gives "5" and true
// gives "true".
std::vector<std::pair<std::string, std::string>> Upload::header_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers)
    out.emplace_back(name, value.is_string() ? value.get<std::string>() : jsonx::dump(value));
  return out;
}

// Absent and blank input both end as an empty view here, so one test covers the two.
UntilArg UntilArg::of(std::optional<std::string_view> given) {
  const std::string_view trimmed = given ? text::trim_unicode(*given) : std::string_view();
  if (trimmed.empty()) return clear();
  return set(std::string(trimmed));
}

// A cleared limit is written as an explicit null, so the key is present in the body either way.
void UntilArg::put(json& body) const {
  body["until"] = text ? json(*text) : json(nullptr);
}

namespace api {

std::expected<Me, FbError> read_me(const json& value) {
  return read_as<Me>(value);
}

// The keys must match those in the Record tables of Me and Limits, or a record kept in the cache
// would not read back the same. A new field has to be added in both places. "limits" is written as
// an object even when all its values are null.
json write_me(const Me& me) {
  json limits = json::object();
  const Limits& l = me.limits;
  limits["video_bytes"] = optional_natural(l.video_bytes);
  limits["answer_bytes"] = optional_natural(l.answer_bytes);
  limits["image_bytes"] = optional_natural(l.image_bytes);
  limits["images_max"] = optional_natural(l.images_max);
  limits["per_day"] = optional_natural(l.per_day);
  limits["video_bytes_high"] = optional_natural(l.video_bytes_high);
  limits["keep_days"] = optional_natural(l.keep_days);
  limits["keep_days_high"] = optional_natural(l.keep_days_high);
  json out = json::object();
  out["code"] = me.code;
  out["name"] = me.name;
  out["email"] = optional_text(me.email);
  out["requests_enabled"] = me.requests_enabled;
  out["folder_hint"] = optional_text(me.folder_hint);
  out["limits"] = std::move(limits);
  out["server_time"] = me.server_time;
  return out;
}

std::expected<Upload, FbError> read_upload(const json& value) {
  return read_as<Upload>(value);
}

std::expected<VersionCreated, FbError> read_version_created(const json& value) {
  return read_as<VersionCreated>(value);
}

std::expected<AnswerCreated, FbError> read_answer_created(const json& value) {
  if (!value.is_array()) return read_as<AnswerCreated>(value);
  // The array form must have exactly two elements: [7, []] gives answer_id 7 without uploads,
  // while [7] is unreadable.
  if (value.size() != 2) return std::unexpected(unreadable());
  // One copy serves both reads, since the codecs may move texts out of what they are given.
  json copy = value;
  AnswerCreated out;
  if (!store::Codec<std::int64_t>::read(copy[0], out.answer_id) ||
      !store::Codec<std::vector<Upload>>::read(copy[1], out.uploads))
    return std::unexpected(unreadable());
  return out;
}

std::expected<Files, FbError> read_files(const json& value) {
  return read_as<Files>(value);
}

json react_body(std::optional<std::string_view> emoji) {
  const std::string_view trimmed = emoji ? text::trim_unicode(*emoji) : std::string_view();
  json body = json::object();
  // The limit counts bytes, not characters: four 4-byte code points (16) pass, five (20) become
  // null. An overlong text is dropped whole, because a cut could split a character.
  body["emoji"] =
      !trimmed.empty() && trimmed.size() <= 16 ? json(std::string(trimmed)) : json(nullptr);
  return body;
}

json link_request_body(std::string_view code, bool share_email,
                       std::optional<std::string_view> email) {
  const std::string_view address = email ? text::trim_unicode(*email) : std::string_view();
  // The flag sent is this result, not the caller's wish: asking to share with a blank address
  // sends share_email false and no "email" key.
  const bool shared = share_email && !address.empty();
  json body = json::object();
  body["code"] = std::string(code);
  body["share_email"] = shared;
  if (shared) body["email"] = std::string(address);
  return body;
}

json write_declare_files(const std::vector<DeclFile>& files) {
  json out = json::array();
  for (const DeclFile& f : files) {
    json one = json::object();
    one["name"] = f.name;
    one["mime"] = f.mime;
    one["size"] = f.size;
    one["sha256"] = f.sha256;
    one["role"] = f.role;
    one["item_id"] = optional_text(f.item_id);
    one["group_id"] = optional_text(f.group_id);
    out.push_back(std::move(one));
  }
  return out;
}

json write_declare_files(const std::vector<UpSrc>& files) {
  std::vector<DeclFile> decl;
  decl.reserve(files.size());
  for (const UpSrc& f : files)
    decl.push_back({f.name, f.mime, f.size, f.sha256, f.role, f.item_id, f.group_id});
  return write_declare_files(decl);
}

// Returned as std::unexpected, so a command can pass it straight back whatever its success type
// is.
std::unexpected<json> reject(const FbError& e) {
  return std::unexpected(write_error(e));
}

std::expected<json, json> answer(std::expected<json, FbError> reply) {
  if (!reply) return reject(reply.error());
  return std::move(*reply);
}

}  // namespace api
}  // namespace fb

namespace net {

// Gives code outside the fb namespace's api part a short way to read an account reply; the account
// commands use it for both loading and saving.
std::expected<fb::Me, fb::api::FbError> parse_reply(const fb::json& value) {
  return fb::api::read_me(value);
}

}  // namespace net
