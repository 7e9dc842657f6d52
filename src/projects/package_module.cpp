/*
 * Forwards package and archive calls through a table of function pointers taken from a shared
 * library that is loaded at the first call. Each wrapper asks api() for the table, turns a load
 * failure into its own failure result, and otherwise passes its arguments on and returns the
 * module's answer unchanged.
 */
#include "src/projects/package_module.h"

#include "src/platform/module.h"

namespace package_module {
namespace {

constexpr const char* kNotLoaded = "модуль пакетов не загрузился: ";

std::expected<const Api*, std::string> api() {
  // A function-local static is initialised once even when several threads arrive together. It
  // keeps a failure too: after one failed load, later calls get the same error with no new
  // attempt.
  static const std::expected<const Api*, std::string> loaded =
      []() -> std::expected<const Api*, std::string> {
    auto got =
        platform::load_module("libvorn-package.so", "vorn_package_api", "VORN_PACKAGE_MODULE");
    if (!got) return std::unexpected(got.error());
    // The cast checks nothing: the library must be built with the same Api layout as this program.
    return static_cast<const Api*>(*got);
  }();
  return loaded;
}

}  // namespace

std::expected<package::ProjectEntries, std::string> read_zip(std::string path) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->read_zip(std::move(path));
}

std::expected<void, std::string> write_zip(std::string path, package::ProjectEntries entries) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->write_zip(std::move(path), std::move(entries));
}

std::optional<std::string> read_member(std::string path, std::string name) {
  auto a = api();
  if (!a) return std::nullopt;
  return (*a)->read_member(std::move(path), std::move(name));
}

std::expected<collect::WriteResult, std::string> write_archive(
    const std::filesystem::path& part, const std::string& out,
    const std::vector<collect::PlannedDoc>& docs, const std::vector<collect::PlannedItem>& items,
    const collect::WriteHooks& hooks) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->write_archive(part, out, docs, items, hooks);
}

std::expected<collect::UnzipCount, std::string> unzip_into(
    const std::filesystem::path& archive,
    const std::function<std::expected<std::filesystem::path, std::string>()>& make_dir) {
  auto a = api();
  if (!a) return std::unexpected(kNotLoaded + a.error());
  return (*a)->unzip_into(archive, make_dir);
}

}  // namespace package_module
