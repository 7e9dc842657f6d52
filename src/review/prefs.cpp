#include "src/review/prefs.h"

namespace fb::store {
namespace {

using Field = std::pair<std::string_view, const Shape*>;
using Kind = Shape::Kind;

constexpr Shape MOVE_STATE{Kind::Record};
constexpr Field PREFS_FIELDS[] = {{"moving", &MOVE_STATE}};
constexpr Shape PREFS{Kind::Record, PREFS_FIELDS};

constexpr const char* NAME = "prefs.json";

bool read_move(json& v, MoveState& out) {
  if (!v.is_object()) return false;
  bool has_to = false;
  for (auto& [k, f] : v.get_ref<json::object_t&>()) {
    bool ok = true;
    if (k == "to") {
      ok = field::text(f, out.to);
      has_to = true;
    } else if (k == "left") {
      ok = field::list(f, out.left, [](json& e, std::string& key) { return field::text(e, key); });
    } else if (k == "moved") {
      ok = field::u32(f, out.moved);
    } else if (k == "started_at") {
      ok = field::i64(f, out.started_at);
    }
    if (!ok) return false;
  }
  return has_to;
}

bool read_prefs(json& v, Prefs& out) {
  if (!v.is_object()) return false;
  for (auto& [k, f] : v.get_ref<json::object_t&>()) {
    bool ok = true;
    if (k == "files_dir") {
      ok = field::text_or_null(f, out.files_dir);
    } else if (k == "moving") {
      if (f.is_null()) {
        out.moving.reset();
      } else {
        out.moving.emplace();
        ok = read_move(f, *out.moving);
      }
    } else if (k == "off_at") {
      ok = field::i64_or_null(f, out.off_at);
    } else if (k == "notice_at") {
      ok = field::i64_or_null(f, out.notice_at);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Prefs load_prefs_in(const FbDirs& dirs) {
  Prefs prefs;
  if (!load_doc(dirs.root, NAME, PREFS, [&](json& v) { return read_prefs(v, prefs); }))
    prefs = Prefs{};
  return prefs;
}

std::expected<void, std::string> save_prefs_in(const FbDirs& dirs, const Prefs& prefs) {
  return save_doc(dirs.root, NAME, [&](jsonx::PrettyWriter& w) {
    w.begin_object();
    w.key("files_dir");
    put_or_null(w, prefs.files_dir, [&](const std::string& s) { w.text(s); });
    w.key("moving");
    put_or_null(w, prefs.moving, [&](const MoveState& m) {
      w.begin_object();
      w.key("to");
      w.text(m.to);
      w.key("left");
      w.begin_array();
      for (const std::string& key : m.left) w.text(key);
      w.end_array();
      w.key("moved");
      w.natural(m.moved);
      w.key("started_at");
      w.integer(m.started_at);
      w.end_object();
    });
    w.key("off_at");
    put_or_null(w, prefs.off_at, [&](std::int64_t t) { w.integer(t); });
    w.key("notice_at");
    put_or_null(w, prefs.notice_at, [&](std::int64_t t) { w.integer(t); });
    w.end_object();
  });
}

}  // namespace fb::store
