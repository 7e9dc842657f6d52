/*
 * Keeps the job queues in one JSON file and, on each load, gives a new key to upload and message
 * jobs whose key is malformed. A load may therefore write. The loader and the saver leave the
 * engine lock to their caller, while the no-space mark takes it itself.
 */
#include "src/review/journal.h"

#include "src/diag/actionlog.h"
#include "src/review/engine.h"

namespace fb::store {

template <>
struct Record<Journal> {
  static constexpr auto fields = std::to_array({
      member<&Journal::v>("v"),
      member<&Journal::ups>("ups"),
      member<&Journal::dls>("dls"),
      member<&Journal::msgs>("msgs"),
  });
};

namespace {

constexpr const char* NAME = "journal.json";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid_form(std::string_view text) {
  static constexpr std::size_t PIECES[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    // `at` runs on across the pieces and is tested against the length before each read, so a short
    // text fails instead of being read past its end.
    for (std::size_t k = 0; k < PIECES[i]; ++k, ++at)
      if (at >= text.size() || !is_hex(text[at])) return false;
    if (i < 4) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
  }
  // A full match ends at 36, which is 32 digits and 4 dashes; one more character fails.
  return at == text.size();
}

Journal load_journal_in(const FbDirs& dirs) {
  Journal journal = load_whole<Journal>(dirs.root, NAME);
  journal.v = 1;
  std::size_t replaced = 0;
  auto repair = [&](std::string& idem) {
    if (is_uuid_form(idem)) return;
    idem = new_uuid();
    ++replaced;
  };
  for (UpJob& job : journal.ups) repair(job.idem);
  for (MsgJob& job : journal.msgs) repair(job.idem);
  // Saved at once so that the next load finds these keys instead of making new ones.
  if (replaced > 0 && save_journal_in(dirs, journal))
    actionlog::note("review", "net", "fb.journal.uuid", "records=" + std::to_string(replaced));
  return journal;
}

std::expected<void, std::string> save_journal_in(const FbDirs& dirs, const Journal& journal) {
  return save_whole(dirs.root, NAME, journal);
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
