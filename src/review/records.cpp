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
  return "gone";
}

std::optional<LocalState> local_of(std::string_view text) {
  if (text == "ok") return LocalState::Ok;
  if (text == "missing") return LocalState::Missing;
  if (text == "gone") return LocalState::Gone;
  return std::nullopt;
}

namespace store {

using Field = std::pair<std::string_view, const Shape*>;
using Kind = Shape::Kind;

constexpr Shape PREP_SHAPE{Kind::Record};
namespace {
constexpr Shape UP_FILE_SHAPE{Kind::Record};
constexpr Field UP_SRC_FIELDS[] = {{"up", &UP_FILE_SHAPE}};
constexpr Shape UP_SRC_SHAPE{Kind::Record, UP_SRC_FIELDS};
constexpr Shape UP_SRCS{Kind::List, {}, &UP_SRC_SHAPE};
constexpr Field UP_JOB_FIELDS[] = {{"files", &UP_SRCS}, {"prep", &PREP_SHAPE}};
constexpr Shape DL_FILE_SHAPE{Kind::Record};
constexpr Shape DL_FILES{Kind::List, {}, &DL_FILE_SHAPE};
constexpr Field DL_JOB_FIELDS[] = {{"files", &DL_FILES}};
constexpr Shape REG_FILE_SHAPE{Kind::Record};
constexpr Shape REG_FILES{Kind::List, {}, &REG_FILE_SHAPE};
constexpr Field REG_ENTRY_FIELDS[] = {{"files", &REG_FILES}};
constexpr Field SENT_ENTRY_FIELDS[] = {{"files", &REG_FILES}, {"prep", &PREP_SHAPE}};
}  // namespace
constexpr Shape UP_JOB_SHAPE{Kind::Record, UP_JOB_FIELDS};
constexpr Shape DL_JOB_SHAPE{Kind::Record, DL_JOB_FIELDS};
constexpr Shape MSG_JOB_SHAPE{Kind::Record};
constexpr Shape REG_ENTRY_SHAPE{Kind::Record, REG_ENTRY_FIELDS};
constexpr Shape SENT_ENTRY_SHAPE{Kind::Record, SENT_ENTRY_FIELDS};

namespace {

using jsonx::PrettyWriter;

json::object_t& members(json& v) {
  return v.get_ref<json::object_t&>();
}

// The required fields of a record seen so far, one bit each.
struct Required {
  unsigned want;
  unsigned have = 0;
  bool take(unsigned bit, bool ok) {
    have |= bit;
    return ok;
  }
  bool all() const { return (have & want) == want; }
};

bool read_kind(json& v, DlKind& out) {
  if (!v.is_string()) return false;
  auto kind = kind_of(v.get_ref<const std::string&>());
  if (!kind) return false;
  out = *kind;
  return true;
}

bool read_local(json& v, LocalState& out) {
  if (!v.is_string()) return false;
  auto state = local_of(v.get_ref<const std::string&>());
  if (!state) return false;
  out = *state;
  return true;
}

bool read_prep_or_null(json& v, std::optional<Prep>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  out.emplace();
  return read(v, *out);
}

bool read_headers(json& v, std::vector<std::pair<std::string, std::string>>& out) {
  return field::list(v, out, [](json& pair, std::pair<std::string, std::string>& header) {
    return pair.is_array() && pair.size() == 2 && field::text(pair[0], header.first) &&
           field::text(pair[1], header.second);
  });
}

bool read_up_file(json& v, UpFile& out) {
  if (!v.is_object()) return false;
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "file_id")
      ok = field::i64(f, out.file_id);
    else if (k == "url")
      ok = field::text(f, out.url);
    else if (k == "headers")
      ok = read_headers(f, out.headers);
    else if (k == "expires_at")
      ok = field::i64(f, out.expires_at);
    else if (k == "done")
      ok = field::boolean(f, out.done);
    else if (k == "renew")
      ok = field::boolean(f, out.renew);
    if (!ok) return false;
  }
  return true;
}

bool read_up_src(json& v, UpSrc& out) {
  if (!v.is_object()) return false;
  Required need{0x3F};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "path")
      ok = need.take(1, field::text(f, out.path));
    else if (k == "name")
      ok = need.take(2, field::text(f, out.name));
    else if (k == "mime")
      ok = need.take(4, field::text(f, out.mime));
    else if (k == "size")
      ok = need.take(8, field::u64(f, out.size));
    else if (k == "sha256")
      ok = need.take(16, field::text(f, out.sha256));
    else if (k == "role")
      ok = need.take(32, field::text(f, out.role));
    else if (k == "item_id")
      ok = field::text_or_null(f, out.item_id);
    else if (k == "group_id")
      ok = field::text_or_null(f, out.group_id);
    else if (k == "up")
      ok = read_up_file(f, out.up);
    if (!ok) return false;
  }
  return need.all();
}

bool read_dl_file(json& v, DlFile& out) {
  if (!v.is_object()) return false;
  Required need{0xF};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "file_id")
      ok = need.take(1, field::i64(f, out.file_id));
    else if (k == "name")
      ok = need.take(2, field::text(f, out.name));
    else if (k == "mime")
      ok = field::text(f, out.mime);
    else if (k == "role")
      ok = field::text(f, out.role);
    else if (k == "item_id")
      ok = field::text_or_null(f, out.item_id);
    else if (k == "group_id")
      ok = field::text_or_null(f, out.group_id);
    else if (k == "size")
      ok = need.take(4, field::u64(f, out.size));
    else if (k == "sha256")
      ok = need.take(8, field::text(f, out.sha256));
    else if (k == "done")
      ok = field::boolean(f, out.done);
    if (!ok) return false;
  }
  return need.all();
}

bool read_reg_file(json& v, RegFile& out) {
  if (!v.is_object()) return false;
  Required need{0xF};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "name")
      ok = need.take(1, field::text(f, out.name));
    else if (k == "path")
      ok = need.take(2, field::text(f, out.path));
    else if (k == "size")
      ok = need.take(4, field::u64(f, out.size));
    else if (k == "sha256")
      ok = need.take(8, field::text(f, out.sha256));
    else if (k == "role")
      ok = field::text(f, out.role);
    else if (k == "item_id")
      ok = field::text_or_null(f, out.item_id);
    else if (k == "group_id")
      ok = field::text_or_null(f, out.group_id);
    if (!ok) return false;
  }
  return need.all();
}

// Writers: every field, in the declared order.
void member(PrettyWriter& w, std::string_view k, std::int64_t v) {
  w.key(k);
  w.integer(v);
}
void member(PrettyWriter& w, std::string_view k, std::uint64_t v) {
  w.key(k);
  w.natural(v);
}
void member(PrettyWriter& w, std::string_view k, std::uint32_t v) {
  w.key(k);
  w.natural(v);
}
void member(PrettyWriter& w, std::string_view k, bool v) {
  w.key(k);
  w.boolean(v);
}
void member(PrettyWriter& w, std::string_view k, const std::string& v) {
  w.key(k);
  w.text(v);
}
void member(PrettyWriter& w, std::string_view k, const std::optional<std::string>& v) {
  w.key(k);
  put_or_null(w, v, [&](const std::string& s) { w.text(s); });
}
void member(PrettyWriter& w, std::string_view k, const std::optional<std::int64_t>& v) {
  w.key(k);
  put_or_null(w, v, [&](std::int64_t n) { w.integer(n); });
}
void member(PrettyWriter& w, std::string_view k, const json& v) {
  w.key(k);
  w.sorted(v);
}
void member(PrettyWriter& w, std::string_view k, const std::optional<Prep>& v) {
  w.key(k);
  put_or_null(w, v, [&](const Prep& p) { write(w, p); });
}

void write_up_file(PrettyWriter& w, const UpFile& u) {
  w.begin_object();
  member(w, "file_id", u.file_id);
  member(w, "url", u.url);
  w.key("headers");
  w.begin_array();
  for (const auto& [name, value] : u.headers) {
    w.begin_array();
    w.text(name);
    w.text(value);
    w.end_array();
  }
  w.end_array();
  member(w, "expires_at", u.expires_at);
  member(w, "done", u.done);
  member(w, "renew", u.renew);
  w.end_object();
}

void write_up_src(PrettyWriter& w, const UpSrc& s) {
  w.begin_object();
  member(w, "path", s.path);
  member(w, "name", s.name);
  member(w, "mime", s.mime);
  member(w, "size", s.size);
  member(w, "sha256", s.sha256);
  member(w, "role", s.role);
  member(w, "item_id", s.item_id);
  member(w, "group_id", s.group_id);
  w.key("up");
  write_up_file(w, s.up);
  w.end_object();
}

void write_dl_file(PrettyWriter& w, const DlFile& f) {
  w.begin_object();
  member(w, "file_id", f.file_id);
  member(w, "name", f.name);
  member(w, "mime", f.mime);
  member(w, "role", f.role);
  member(w, "item_id", f.item_id);
  member(w, "group_id", f.group_id);
  member(w, "size", f.size);
  member(w, "sha256", f.sha256);
  member(w, "done", f.done);
  w.end_object();
}

void write_reg_files(PrettyWriter& w, const std::vector<RegFile>& files) {
  w.key("files");
  w.begin_array();
  for (const RegFile& f : files) {
    w.begin_object();
    member(w, "name", f.name);
    member(w, "path", f.path);
    member(w, "size", f.size);
    member(w, "sha256", f.sha256);
    member(w, "role", f.role);
    member(w, "item_id", f.item_id);
    member(w, "group_id", f.group_id);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

bool read(json& v, Prep& out) {
  if (!v.is_object()) return false;
  Required need{1};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "kind") {
      ok = need.take(1, field::text(f, out.kind));
    } else if (k == "snapshot") {
      field::any(f, out.snapshot);
    } else if (k == "dur") {
      ok = f.is_number();
      if (ok) out.dur = f.get<double>();
    } else if (k == "out") {
      ok = field::text(f, out.out);
    } else if (k == "done") {
      ok = field::boolean(f, out.done);
    }
    if (!ok) return false;
  }
  return need.all();
}

bool read(json& v, UpJob& out) {
  if (!v.is_object()) return false;
  Required need{1 | 2 | 4};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "id")
      ok = need.take(1, field::text(f, out.id));
    else if (k == "idem")
      ok = field::text(f, out.idem);
    else if (k == "kind")
      ok = need.take(2, field::text(f, out.kind));
    else if (k == "session")
      ok = field::text(f, out.session);
    else if (k == "link_id")
      ok = field::i64(f, out.link_id);
    else if (k == "title")
      ok = field::text(f, out.title);
    else if (k == "thread_kind")
      ok = field::text(f, out.thread_kind);
    else if (k == "version_id")
      ok = field::i64_or_null(f, out.version_id);
    else if (k == "share_effect_settings")
      ok = field::boolean(f, out.share_effect_settings);
    else if (k == "addition")
      ok = field::i64_or_null(f, out.addition);
    else if (k == "source")
      ok = field::text_or_null(f, out.source);
    else if (k == "preset")
      ok = field::text_or_null(f, out.preset);
    else if (k == "layout")
      field::any(f, out.layout);
    else if (k == "thread_id")
      ok = field::i64_or_null(f, out.thread_id);
    else if (k == "declared_id")
      ok = field::i64_or_null(f, out.declared_id);
    else if (k == "n")
      ok = field::i64_or_null(f, out.n);
    else if (k == "files")
      ok = need.take(4, field::list(f, out.files, read_up_src));
    else if (k == "committed")
      ok = field::boolean(f, out.committed);
    else if (k == "created_at")
      ok = field::i64(f, out.created_at);
    else if (k == "fails")
      ok = field::u32(f, out.fails);
    else if (k == "last_err")
      ok = field::text(f, out.last_err);
    else if (k == "stuck")
      ok = field::boolean(f, out.stuck);
    else if (k == "new_thread")
      ok = field::boolean(f, out.new_thread);
    else if (k == "prep")
      ok = read_prep_or_null(f, out.prep);
    else if (k == "reupload")
      ok = field::i64_or_null(f, out.reupload);
    if (!ok) return false;
  }
  return need.all();
}

bool read(json& v, DlJob& out) {
  if (!v.is_object()) return false;
  Required need{0xF};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "kind")
      ok = need.take(1, read_kind(f, out.kind));
    else if (k == "id")
      ok = need.take(2, field::i64(f, out.id));
    else if (k == "thread_id")
      ok = need.take(4, field::i64(f, out.thread_id));
    else if (k == "n")
      ok = need.take(8, field::i64(f, out.n));
    else if (k == "files")
      ok = field::list(f, out.files, read_dl_file);
    else if (k == "expires_at")
      ok = field::i64_or_null(f, out.expires_at);
    else if (k == "layout")
      field::any(f, out.layout);
    else if (k == "created_at")
      ok = field::i64(f, out.created_at);
    else if (k == "fails")
      ok = field::u32(f, out.fails);
    else if (k == "last_err")
      ok = field::text(f, out.last_err);
    else if (k == "no_space")
      ok = field::boolean(f, out.no_space);
    if (!ok) return false;
  }
  return need.all();
}

bool read(json& v, MsgJob& out) {
  if (!v.is_object()) return false;
  Required need{0xF};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "id")
      ok = need.take(1, field::text(f, out.id));
    else if (k == "idem")
      ok = need.take(2, field::text(f, out.idem));
    else if (k == "thread_id")
      ok = need.take(4, field::i64(f, out.thread_id));
    else if (k == "text")
      ok = need.take(8, field::text(f, out.text));
    else if (k == "version_id")
      ok = field::i64_or_null(f, out.version_id);
    else if (k == "anchor")
      field::any(f, out.anchor);
    else if (k == "created_at")
      ok = field::i64(f, out.created_at);
    else if (k == "fails")
      ok = field::u32(f, out.fails);
    else if (k == "last_err")
      ok = field::text(f, out.last_err);
    else if (k == "stuck")
      ok = field::boolean(f, out.stuck);
    if (!ok) return false;
  }
  return need.all();
}

bool read(json& v, RegEntry& out) {
  if (!v.is_object()) return false;
  Required need{0x7F};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "kind")
      ok = need.take(1, read_kind(f, out.kind));
    else if (k == "id")
      ok = need.take(2, field::i64(f, out.id));
    else if (k == "thread_id")
      ok = need.take(4, field::i64(f, out.thread_id));
    else if (k == "n")
      ok = need.take(8, field::i64(f, out.n));
    else if (k == "dir")
      ok = need.take(16, field::text(f, out.dir));
    else if (k == "files")
      ok = need.take(32, field::list(f, out.files, read_reg_file));
    else if (k == "layout")
      field::any(f, out.layout);
    else if (k == "expires_at")
      ok = field::i64_or_null(f, out.expires_at);
    else if (k == "server_expired")
      ok = field::boolean(f, out.server_expired);
    else if (k == "local")
      ok = need.take(64, read_local(f, out.local));
    else if (k == "downloaded_at")
      ok = field::i64(f, out.downloaded_at);
    if (!ok) return false;
  }
  return need.all();
}

bool read(json& v, SentEntry& out) {
  if (!v.is_object()) return false;
  Required need{0xF};
  for (auto& [k, f] : members(v)) {
    bool ok = true;
    if (k == "version_id")
      ok = need.take(1, field::i64(f, out.version_id));
    else if (k == "thread_id")
      ok = need.take(2, field::i64(f, out.thread_id));
    else if (k == "n")
      ok = need.take(4, field::i64(f, out.n));
    else if (k == "session")
      ok = field::text(f, out.session);
    else if (k == "files")
      ok = need.take(8, field::list(f, out.files, read_reg_file));
    else if (k == "link_id")
      ok = field::i64(f, out.link_id);
    else if (k == "thread_kind")
      ok = field::text(f, out.thread_kind);
    else if (k == "layout")
      field::any(f, out.layout);
    else if (k == "source")
      ok = field::text_or_null(f, out.source);
    else if (k == "preset")
      ok = field::text_or_null(f, out.preset);
    else if (k == "prep")
      ok = read_prep_or_null(f, out.prep);
    if (!ok) return false;
  }
  return need.all();
}

void write(PrettyWriter& w, const Prep& p) {
  w.begin_object();
  member(w, "kind", p.kind);
  member(w, "snapshot", p.snapshot);
  // A duration that is not a finite number of seconds would be written as null, which the reader
  // refuses with the whole journal.
  w.key("dur");
  w.real(std::isfinite(p.dur) && p.dur > 0 ? p.dur : 0.0);
  member(w, "out", p.out);
  member(w, "done", p.done);
  w.end_object();
}

void write(PrettyWriter& w, const UpJob& j) {
  w.begin_object();
  member(w, "id", j.id);
  member(w, "idem", j.idem);
  member(w, "kind", j.kind);
  member(w, "session", j.session);
  member(w, "link_id", j.link_id);
  member(w, "title", j.title);
  member(w, "thread_kind", j.thread_kind);
  member(w, "version_id", j.version_id);
  member(w, "share_effect_settings", j.share_effect_settings);
  member(w, "addition", j.addition);
  member(w, "source", j.source);
  member(w, "preset", j.preset);
  member(w, "layout", j.layout);
  member(w, "thread_id", j.thread_id);
  member(w, "declared_id", j.declared_id);
  member(w, "n", j.n);
  w.key("files");
  w.begin_array();
  for (const UpSrc& s : j.files) write_up_src(w, s);
  w.end_array();
  member(w, "committed", j.committed);
  member(w, "created_at", j.created_at);
  member(w, "fails", j.fails);
  member(w, "last_err", j.last_err);
  member(w, "stuck", j.stuck);
  member(w, "new_thread", j.new_thread);
  member(w, "prep", j.prep);
  member(w, "reupload", j.reupload);
  w.end_object();
}

void write(PrettyWriter& w, const DlJob& j) {
  w.begin_object();
  w.key("kind");
  w.text(kind_text(j.kind));
  member(w, "id", j.id);
  member(w, "thread_id", j.thread_id);
  member(w, "n", j.n);
  w.key("files");
  w.begin_array();
  for (const DlFile& f : j.files) write_dl_file(w, f);
  w.end_array();
  member(w, "expires_at", j.expires_at);
  member(w, "layout", j.layout);
  member(w, "created_at", j.created_at);
  member(w, "fails", j.fails);
  member(w, "last_err", j.last_err);
  member(w, "no_space", j.no_space);
  w.end_object();
}

void write(PrettyWriter& w, const MsgJob& j) {
  w.begin_object();
  member(w, "id", j.id);
  member(w, "idem", j.idem);
  member(w, "thread_id", j.thread_id);
  member(w, "text", j.text);
  member(w, "version_id", j.version_id);
  member(w, "anchor", j.anchor);
  member(w, "created_at", j.created_at);
  member(w, "fails", j.fails);
  member(w, "last_err", j.last_err);
  member(w, "stuck", j.stuck);
  w.end_object();
}

void write(PrettyWriter& w, const RegEntry& e) {
  w.begin_object();
  w.key("kind");
  w.text(kind_text(e.kind));
  member(w, "id", e.id);
  member(w, "thread_id", e.thread_id);
  member(w, "n", e.n);
  member(w, "dir", e.dir);
  write_reg_files(w, e.files);
  member(w, "layout", e.layout);
  member(w, "expires_at", e.expires_at);
  member(w, "server_expired", e.server_expired);
  w.key("local");
  w.text(local_text(e.local));
  member(w, "downloaded_at", e.downloaded_at);
  w.end_object();
}

void write(PrettyWriter& w, const SentEntry& e) {
  w.begin_object();
  member(w, "version_id", e.version_id);
  member(w, "thread_id", e.thread_id);
  member(w, "n", e.n);
  member(w, "session", e.session);
  write_reg_files(w, e.files);
  member(w, "link_id", e.link_id);
  member(w, "thread_kind", e.thread_kind);
  member(w, "layout", e.layout);
  member(w, "source", e.source);
  member(w, "preset", e.preset);
  member(w, "prep", e.prep);
  w.end_object();
}

}  // namespace store
}  // namespace fb
