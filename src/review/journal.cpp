#include "src/review/journal.h"

#include "src/diag/actionlog.h"
#include "src/review/engine.h"

namespace fb::store {
namespace {

using Field = std::pair<std::string_view, const Shape*>;
using Kind = Shape::Kind;

constexpr Shape UPS{Kind::List, {}, &UP_JOB_SHAPE};
constexpr Shape DLS{Kind::List, {}, &DL_JOB_SHAPE};
constexpr Shape MSGS{Kind::List, {}, &MSG_JOB_SHAPE};
constexpr Field JOURNAL_FIELDS[] = {{"ups", &UPS}, {"dls", &DLS}, {"msgs", &MSGS}};
constexpr Shape JOURNAL{Kind::Record, JOURNAL_FIELDS};

constexpr const char* NAME = "journal.json";

bool read_journal(json& v, Journal& out) {
  if (!v.is_object()) return false;
  for (auto& [k, f] : v.get_ref<json::object_t&>()) {
    bool ok = true;
    if (k == "v")
      ok = field::u32(f, out.v);
    else if (k == "ups")
      ok = field::list(f, out.ups, [](json& e, UpJob& job) { return read(e, job); });
    else if (k == "dls")
      ok = field::list(f, out.dls, [](json& e, DlJob& job) { return read(e, job); });
    else if (k == "msgs")
      ok = field::list(f, out.msgs, [](json& e, MsgJob& job) { return read(e, job); });
    if (!ok) return false;
  }
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid_form(std::string_view text) {
  static constexpr std::size_t PIECES[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t k = 0; k < PIECES[i]; ++k, ++at)
      if (at >= text.size() || !is_hex(text[at])) return false;
    if (i < 4) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
  }
  return at == text.size();
}

Journal load_journal_in(const FbDirs& dirs) {
  Journal journal;
  if (!load_doc(dirs.root, NAME, JOURNAL, [&](json& v) { return read_journal(v, journal); }))
    journal = Journal{};
  journal.v = 1;
  std::size_t replaced = 0;
  auto repair = [&](std::string& idem) {
    if (is_uuid_form(idem)) return;
    idem = new_uuid();
    ++replaced;
  };
  for (UpJob& job : journal.ups) repair(job.idem);
  for (MsgJob& job : journal.msgs) repair(job.idem);
  if (replaced > 0 && save_journal_in(dirs, journal))
    actionlog::note("review", "net", "fb.journal.uuid", "records=" + std::to_string(replaced));
  return journal;
}

std::expected<void, std::string> save_journal_in(const FbDirs& dirs, const Journal& journal) {
  return save_doc(dirs.root, NAME, [&](jsonx::PrettyWriter& w) {
    w.begin_object();
    w.key("v");
    w.natural(journal.v);
    w.key("ups");
    w.begin_array();
    for (const UpJob& job : journal.ups) write(w, job);
    w.end_array();
    w.key("dls");
    w.begin_array();
    for (const DlJob& job : journal.dls) write(w, job);
    w.end_array();
    w.key("msgs");
    w.begin_array();
    for (const MsgJob& job : journal.msgs) write(w, job);
    w.end_array();
    w.end_object();
  });
}

std::expected<void, std::string> mark_no_space(const FbDirs& dirs, DlKind kind, std::int64_t id) {
  auto hold = engine::lock();
  Journal journal = load_journal_in(dirs);
  for (DlJob& job : journal.dls) {
    if (job.kind != kind || job.id != id) continue;
    job.no_space = true;
    return save_journal_in(dirs, journal);
  }
  return {};
}

}  // namespace fb::store
