/*
 * Holds two process-wide sets of path strings behind a single mutex, one for save answers and one
 * for open answers. Paths are normalised by text alone, both when stored and when asked about, and
 * a relative path is neither stored nor matched.
 */
#include "src/core/grants.h"

#include <mutex>
#include <set>
#include <string>

namespace grants {
namespace {

std::mutex g_mu;
std::set<std::string> g_saved;
std::set<std::string> g_opened;

std::string key_of(const std::filesystem::path& p) {
  return p.lexically_normal().string();
}

}  // namespace

void note_save_choice(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (!p.is_absolute()) return;
  std::lock_guard lock(g_mu);
  g_saved.insert(key_of(p));
}

bool save_chosen(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::lock_guard lock(g_mu);
  return g_saved.contains(key_of(path));
}

void note_open_choice(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (!p.is_absolute()) return;
  std::lock_guard lock(g_mu);
  g_opened.insert(key_of(p));
}

bool open_chosen(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  const std::filesystem::path p = path.lexically_normal();
  std::lock_guard lock(g_mu);
  // Climbs through the parents: with /a/b stored, /a/b/c.txt misses first, then /a/b matches.
  for (std::filesystem::path at = p;; at = at.parent_path()) {
    if (g_opened.contains(at.string())) return true;
    // The root is its own parent, which ends the climb.
    if (at == at.parent_path()) return false;
  }
}

}  // namespace grants
