#pragma once
// The asset scope: the files and folders that pages may load through the `asset` URI scheme.
// Process-wide and only ever added to.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace shell {

class AssetScope {
 public:
  // Grants a folder and everything below it. Refuses relative paths and ".." components.
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir);
  // Grants one file. Same refusals.
  std::expected<void, std::string> allow_file(const std::filesystem::path& file);

  // True when the path is a granted file or lies inside a granted folder. Relative paths and
  // ".." components never are; an existing path is judged by where its links lead, so a link
  // inside a granted folder cannot open a file outside it.
  bool contains(const std::filesystem::path& path) const;

  std::vector<std::filesystem::path> directories() const;
  std::vector<std::filesystem::path> files() const;

 private:
  // Each grant is kept as given (normalised) and, when it exists, as resolved.
  void add(std::vector<std::filesystem::path>& to, const std::filesystem::path& p);

  mutable std::mutex mu_;
  std::vector<std::filesystem::path> dirs_;
  std::vector<std::filesystem::path> files_;
};

AssetScope& asset_scope();

}  // namespace shell
