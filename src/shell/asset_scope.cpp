/*
 * Grants are collected as absolute paths, and a requested path is tested against them by exact
 * match for files or by leading components for folders. Grants and requests pass the same check
 * before one mutex guards the lists, so threads may add and ask at once.
 */
#include "src/shell/asset_scope.h"

#include <algorithm>

namespace shell {
namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> checked(const fs::path& p) {
  if (p.empty() || p.is_relative())
    return std::unexpected("asset scope takes absolute paths only: " + p.string());
  // Tested before normalising, which would fold "/a/../b" into "/b" and hide the climb.
  for (const auto& part : p)
    if (part == "..") return std::unexpected("asset scope refuses \"..\" in " + p.string());
  return p.lexically_normal();
}

// Component-wise: "/a/b" is inside "/a", "/ab" is not.
bool inside(const fs::path& p, const fs::path& dir) {
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  if (d == dir.end()) return true;
  // A trailing separator leaves one empty component on the folder's side.
  return std::next(d) == dir.end() && d->empty();
}

}  // namespace

// The caller holds mu_. Both forms are needed: for /link leading to /real, an existing /link/x is
// judged as /real/x, while a missing one keeps its own name.
void AssetScope::add(std::vector<fs::path>& to, const fs::path& p) {
  auto put = [&to](fs::path x) {
    if (std::find(to.begin(), to.end(), x) == to.end()) to.push_back(std::move(x));
  };
  put(p);
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (!ec) put(std::move(real));
}

std::expected<void, std::string> AssetScope::allow_directory(const fs::path& dir) {
  auto p = checked(dir);
  if (!p) return std::unexpected(p.error());
  std::lock_guard lock(mu_);
  add(dirs_, *p);
  return {};
}

std::expected<void, std::string> AssetScope::allow_file(const fs::path& file) {
  auto p = checked(file);
  if (!p) return std::unexpected(p.error());
  std::lock_guard lock(mu_);
  add(files_, *p);
  return {};
}

bool AssetScope::contains(const fs::path& path) const {
  auto p = checked(path);
  if (!p) return false;
  std::error_code ec;
  fs::path real = fs::canonical(*p, ec);
  const fs::path& judged = ec ? *p : real;
  std::lock_guard lock(mu_);
  if (std::find(files_.begin(), files_.end(), judged) != files_.end()) return true;
  return std::any_of(dirs_.begin(), dirs_.end(),
                     [&](const fs::path& d) { return inside(judged, d); });
}

// Returns a copy, so the caller reads it without the lock.
std::vector<fs::path> AssetScope::directories() const {
  std::lock_guard lock(mu_);
  return dirs_;
}

std::vector<fs::path> AssetScope::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

AssetScope& asset_scope() {
  // Never destroyed, so it stays usable while the process exits.
  static AssetScope* scope = new AssetScope();
  return *scope;
}

}  // namespace shell
