#pragma once
// The job journal, journal.json: the queues of upload, download and message jobs, its loader
// with the repair of idempotency keys, its saver, and the mark of a download short of space.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/review/records.h"
#include "src/review/store.h"

namespace fb {

struct Journal {
  std::uint32_t v = 1;  // every loaded journal carries 1
  std::vector<UpJob> ups;
  std::vector<DlJob> dls;
  std::vector<MsgJob> msgs;

  bool operator==(const Journal&) const = default;
};

namespace store {

// Whether a text has the UUID's form: five pieces of 8, 4, 4, 4 and 12 ASCII hexadecimal digits
// (either case) between "-"; version and variant digits are not looked at.
bool is_uuid_form(std::string_view text);

// The journal by the load discipline, `v` set to 1. Every idempotency key of an upload or
// message job that is not of the UUID's form is replaced by a new one, and such a journal is
// saved at once ("fb.journal.uuid" with "records=<n>" when that save works; the keys reach the
// file with a later save when it does not). The caller holds fb::engine::lock, as the load may
// save.
Journal load_journal_in(const FbDirs& dirs);
std::expected<void, std::string> save_journal_in(const FbDirs& dirs, const Journal& journal);

// Sets no_space on the first download job of this kind and id and saves, under the engine lock
// it takes itself; nothing is written when no job matches. The save's error, if any.
std::expected<void, std::string> mark_no_space(const FbDirs& dirs, DlKind kind, std::int64_t id);

}  // namespace store
}  // namespace fb
