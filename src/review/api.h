#pragma once
// The exchange's server records, read strictly from successful answers (the account with its
// limits, upload grants, declaration answers, download listings), and the request bodies built
// on this side. An answer that does not fit its record is not partly used: it is "net:parse"
// (http 200), whatever status it came with, and not logged.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/net/fbcall.h"
#include "src/review/codec.h"
#include "src/review/records.h"

namespace fb {

// The server's limits for the account; none: no such limit.
struct Limits {
  std::optional<std::uint64_t> video_bytes;  // the largest video at the standard tier
  std::optional<std::uint64_t> answer_bytes;
  std::optional<std::uint64_t> image_bytes;
  std::optional<std::uint64_t> images_max;  // the most images in one version
  std::optional<std::uint64_t> per_day;
  std::optional<std::uint64_t> video_bytes_high;  // the largest video at the high tier
  std::optional<std::uint64_t> keep_days;
  std::optional<std::uint64_t> keep_days_high;

  bool operator==(const Limits&) const = default;
};

// The account record.
struct Me {
  std::string code;  // what link requests name the account by
  std::string name;
  std::optional<std::string> email;
  bool requests_enabled = false;
  std::optional<std::string> folder_hint;
  Limits limits;  // "limits": null is no account record
  std::int64_t server_time = 0;

  bool operator==(const Me&) const = default;
};

// One upload grant: where and how one file's bytes go.
struct Upload {
  std::int64_t file_id = 0;  // required, like `url`
  std::optional<std::uint64_t> index;
  std::string sha256;
  std::string method;
  std::string url;
  std::map<std::string, json> headers;  // any JSON values, by name
  std::int64_t expires_at = 0;

  // One (name, value) per header in byte order of the names: a string as it is, any other
  // value as its compact JSON text.
  std::vector<std::pair<std::string, std::string>> header_pairs() const;

  bool operator==(const Upload&) const = default;
};

// The answer to a version declaration or re-upload.
struct VersionCreated {
  std::int64_t version_id = 0;  // required
  std::int64_t n = 0;
  std::vector<Upload> uploads;

  bool operator==(const VersionCreated&) const = default;
};

// The answer to an answer declaration.
struct AnswerCreated {
  std::int64_t answer_id = 0;  // required
  std::vector<Upload> uploads;

  bool operator==(const AnswerCreated&) const = default;
};

// One file of a download listing.
struct RemoteFile {
  std::int64_t file_id = 0;  // required
  std::string name;
  std::string mime;
  std::string role;
  std::optional<std::string> item_id;
  std::optional<std::string> group_id;
  std::uint64_t size = 0;
  std::string sha256;
  std::string url;
  std::int64_t expires_at = 0;

  bool operator==(const RemoteFile&) const = default;
};

// The files of a version or an answer, with the sender's layout kept as given.
struct Files {
  std::vector<RemoteFile> files;
  json layout;

  bool operator==(const Files&) const = default;
};

// The validity limit of a link as the link commands hand it on: cleared (none) or set to a
// text, which this side never reads.
struct UntilArg {
  std::optional<std::string> text;

  static UntilArg clear() { return {}; }
  static UntilArg set(std::string text) { return {std::move(text)}; }
  // From the page's optional text: absent or blank clears, anything else is set, trimmed.
  static UntilArg of(std::optional<std::string_view> given);
  // Writes "until" into the body (null when cleared), replacing a value already there.
  void put(json& body) const;

  bool operator==(const UntilArg&) const = default;
};

namespace api {

std::expected<Me, FbError> read_me(const json& value);
// All seven keys in their order, "limits" with all eight; read back it gives the same record.
json write_me(const Me& me);
std::expected<Upload, FbError> read_upload(const json& value);
std::expected<VersionCreated, FbError> read_version_created(const json& value);
// From an object by key, or from the two-element array [answer_id, uploads].
std::expected<AnswerCreated, FbError> read_answer_created(const json& value);
std::expected<Files, FbError> read_files(const json& value);

// {"emoji": the text trimmed}, or {"emoji": null} when none is given or the trimmed text is
// empty or longer than 16 bytes.
json react_body(std::optional<std::string_view> emoji);
// {"code", "share_email"}, with "email" (trimmed) and "share_email" true only when sharing is
// asked for and an address that is not blank is given.
json link_request_body(std::string_view code, bool share_email,
                       std::optional<std::string_view> email);

// One file of a version or answer declaration.
struct DeclFile {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string sha256;
  std::string role;
  std::optional<std::string> item_id;
  std::optional<std::string> group_id;
};
// One object per file, in order, with all seven keys (the ids null when none).
json write_declare_files(const std::vector<DeclFile>& files);
json write_declare_files(const std::vector<UpSrc>& files);

// A page command's rejection: the error's JSON form.
std::unexpected<json> reject(const FbError& e);
// A server call's outcome as a page command's answer: the reply, or the rejection.
std::expected<json, json> answer(std::expected<json, FbError> reply);

}  // namespace api

namespace store {

template <>
struct Record<Limits> {
  static constexpr auto fields = std::to_array({
      member<&Limits::video_bytes>("video_bytes"),
      member<&Limits::answer_bytes>("answer_bytes"),
      member<&Limits::image_bytes>("image_bytes"),
      member<&Limits::images_max>("images_max"),
      member<&Limits::per_day>("per_day"),
      member<&Limits::video_bytes_high>("video_bytes_high"),
      member<&Limits::keep_days>("keep_days"),
      member<&Limits::keep_days_high>("keep_days_high"),
  });
};
template <>
struct Record<Me> {
  static constexpr auto fields = std::to_array({
      member<&Me::code>("code"),
      member<&Me::name>("name"),
      member<&Me::email>("email"),
      member<&Me::requests_enabled>("requests_enabled"),
      member<&Me::folder_hint>("folder_hint"),
      member<&Me::limits>("limits"),
      member<&Me::server_time>("server_time"),
  });
};
template <>
struct Record<Upload> {
  static constexpr auto fields = std::to_array({
      member<&Upload::file_id>("file_id", REQ),
      member<&Upload::index>("index"),
      member<&Upload::sha256>("sha256"),
      member<&Upload::method>("method"),
      member<&Upload::url>("url", REQ),
      member<&Upload::headers>("headers"),
      member<&Upload::expires_at>("expires_at"),
  });
};
template <>
struct Record<VersionCreated> {
  static constexpr auto fields = std::to_array({
      member<&VersionCreated::version_id>("version_id", REQ),
      member<&VersionCreated::n>("n"),
      member<&VersionCreated::uploads>("uploads"),
  });
};
template <>
struct Record<AnswerCreated> {
  static constexpr auto fields = std::to_array({
      member<&AnswerCreated::answer_id>("answer_id", REQ),
      member<&AnswerCreated::uploads>("uploads"),
  });
};
template <>
struct Record<RemoteFile> {
  static constexpr auto fields = std::to_array({
      member<&RemoteFile::file_id>("file_id", REQ),
      member<&RemoteFile::name>("name"),
      member<&RemoteFile::mime>("mime"),
      member<&RemoteFile::role>("role"),
      member<&RemoteFile::item_id>("item_id"),
      member<&RemoteFile::group_id>("group_id"),
      member<&RemoteFile::size>("size"),
      member<&RemoteFile::sha256>("sha256"),
      member<&RemoteFile::url>("url"),
      member<&RemoteFile::expires_at>("expires_at"),
  });
};
template <>
struct Record<Files> {
  static constexpr auto fields = std::to_array({
      member<&Files::files>("files"),
      member<&Files::layout>("layout"),
  });
};

}  // namespace store
}  // namespace fb

namespace net {

// The account record of an account call's answer (`fb::api::read_me`).
std::expected<fb::Me, fb::api::FbError> parse_reply(const fb::json& value);

}  // namespace net
