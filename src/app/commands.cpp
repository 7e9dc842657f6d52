// The command table: each wing's rows joined with the program's own, and the lookup by name.

#include "src/core/commands.h"

#include <array>
#include <cstring>

#include "src/ai/commands.h"
#include "src/app/call.h"
#include "src/app/shell_commands.h"
#include "src/app/tray.h"
#include "src/diag/commands.h"
#include "src/files/commands.h"
#include "src/net/commands.h"
#include "src/projects/media_commands.h"
#include "src/projects/commands.h"
#include "src/projects/copy_commands.h"
#include "src/render/commands.h"
#include "src/review/commands.h"
#include "src/media/commands.h"
#include "src/media/ffget_commands.h"
#include "src/store/commands.h"
#include "src/support/commands.h"

namespace lib {
namespace {

using S = std::string;

constexpr auto kOwnRows = std::to_array<Row>({
    sync_row<&tray::set_tray_pomodoro_label, app_handle, key<S, "text">>("set_tray_pomodoro_label"),
    sync_row<&quit_app, app_handle>("quit_app"),
    async_row<&spellcheck_supported, key<S, "lang">>("spellcheck_supported"),
    blocking_row<&titlebar_double_click_action, app_handle>("titlebar_double_click_action"),
    blocking_row<&read_clipboard_image_file, app_handle, key<S, "path">>(
        "read_clipboard_image_file"),
    sync_row<&clipboard_seq, app_handle>("clipboard_seq"),
    sync_row<&read_clipboard_file_paths, app_handle>("read_clipboard_file_paths"),
    sync_row<&capability_off>("screen_pick_available"),
    sync_row<&capability_off>("models_local_gen_supported"),
});

// The join order is what command_rows shows; find_command does not depend on it, as names are
// unique.
constexpr auto kRows =
    join_rows(rows::CORE, rows::DIAG, rows::NET, rows::STORE, rows::FILES, rows::PROJECTS_MEDIA,
              rows::PROJFS, rows::PACKAGES, rows::MEDIA, rows::FFGET, rows::RENDER, rows::AI,
              rows::COPIES, rows::MOVES, rows::REVIEW, rows::SUPPORT, kOwnRows);

constexpr std::size_t kMinLen = 7;
// titlebar_double_click_action already has 28 characters; a longer name needs this raised, or the
// build stops.
constexpr std::size_t kMaxLen = 28;

// The character set leaves out ':', so no row can take a name starting with "plugin:", which
// handle_call sends another way.
constexpr bool valid_name(std::string_view n) {
  if (n.size() < kMinLen || n.size() > kMaxLen) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Compares each pair of names, at compile time only. A duplicate row could never be reached, since
// find_command stops at the first match.
constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (!valid_name(kRows[i].name)) return false;
    for (std::size_t j = i + 1; j < kRows.size(); ++j)
      if (kRows[i].name == kRows[j].name) return false;
  }
  return true;
}
static_assert(table_is_sound(), "command names: 7 to 28 of [a-z0-9_], each once");

// Rows ordered by name length, with the first position of each length.
struct LengthIndex {
  std::array<std::uint16_t, kRows.size()> order{};
  // 30 slots for lengths 0 to 29: the last one holds the row total, so start[n + 1] ends the range
  // even for n = 28.
  std::array<std::uint16_t, kMaxLen + 2> start{};
};

// Counting sort by name length: count, turn the counts into first positions, then place the row
// numbers. Names of 8, 7 and 8 characters give start[7] = 0, start[8] = 1, start[9] = 3 and order
// 1, 0, 2.
constexpr LengthIndex build_index() {
  LengthIndex idx;
  std::array<std::uint16_t, kMaxLen + 2> count{};
  for (const Row& r : kRows) ++count[r.name.size()];
  std::uint16_t at = 0;
  for (std::size_t len = 0; len <= kMaxLen + 1; ++len) {
    idx.start[len] = at;
    if (len <= kMaxLen) at += count[len];
  }
  // This copy moves on as rows are placed; start has to keep the first positions.
  std::array<std::uint16_t, kMaxLen + 2> fill = idx.start;
  for (std::uint16_t i = 0; i < kRows.size(); ++i) idx.order[fill[kRows[i].name.size()]++] = i;
  return idx;
}
constexpr LengthIndex kIndex = build_index();

// Compares n bytes in 16- and 8-byte pieces, then the tail.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  while (n >= 16) {
    // Copied through memcpy, as names have no promised alignment. A 28-byte name goes as 16, 8 and
    // 4 bytes.
    std::uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    if (((x[0] ^ y[0]) | (x[1] ^ y[1])) != 0) return false;
    a += 16, b += 16, n -= 16;
  }
  if (n >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
    a += 8, b += 8, n -= 8;
  }
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

const Row* find_command(std::string_view name) {
  const std::size_t n = name.size();
  // Has to come before start[n] is read, which has no slots for longer names.
  if (n < kMinLen || n > kMaxLen) return nullptr;
  // A length that no row has gives an empty range.
  for (std::uint16_t i = kIndex.start[n]; i < kIndex.start[n + 1]; ++i) {
    const Row& row = kRows[kIndex.order[i]];
    if (same_bytes(row.name.data(), name.data(), n)) return &row;
  }
  return nullptr;
}

std::span<const Row> command_rows() {
  return kRows;
}

}  // namespace lib
