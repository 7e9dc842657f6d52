#pragma once
// The package reader and writer (libzip) and the collect archives live in the module
// libvorn-package.so, loaded on the first package command, so a start maps no zip library; these
// are the program's entry points.

#include <expected>
#include <optional>
#include <string>

#include "src/projects/collect_archive.h"
#include "src/projects/package.h"

namespace package_module {

struct Api {
  std::expected<package::ProjectEntries, std::string> (*read_zip)(std::string path);
  std::expected<void, std::string> (*write_zip)(std::string path, package::ProjectEntries entries);
  std::optional<std::string> (*read_member)(std::string path, std::string name);
  collect::WriteResult (*write_archive)(const std::filesystem::path& part, const std::string& out,
                                        const std::vector<collect::PlannedDoc>& docs,
                                        const std::vector<collect::PlannedItem>& items,
                                        const collect::WriteHooks& hooks);
  std::expected<collect::UnzipCount, std::string> (*unzip_into)(
      const std::filesystem::path& archive,
      const std::function<std::expected<std::filesystem::path, std::string>()>& make_dir);
};

// As package::read_zip, write_zip and read_member; a module that cannot be loaded fails the
// call with the reason (read_member gives nothing).
std::expected<package::ProjectEntries, std::string> read_zip(std::string path);
std::expected<void, std::string> write_zip(std::string path, package::ProjectEntries entries);
std::optional<std::string> read_member(std::string path, std::string name);
// As collect::write_archive and collect::unzip_into.
std::expected<collect::WriteResult, std::string> write_archive(
    const std::filesystem::path& part, const std::string& out,
    const std::vector<collect::PlannedDoc>& docs, const std::vector<collect::PlannedItem>& items,
    const collect::WriteHooks& hooks);
std::expected<collect::UnzipCount, std::string> unzip_into(
    const std::filesystem::path& archive,
    const std::function<std::expected<std::filesystem::path, std::string>()>& make_dir);

}  // namespace package_module

extern "C" const package_module::Api* vorn_package_api();
