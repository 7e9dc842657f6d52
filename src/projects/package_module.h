#pragma once
// The package reader and writer (libzip) live in the module libvorn-package.so, loaded on the
// first package command, so a start maps no zip library; these are the program's entry points.

#include <expected>
#include <optional>
#include <string>

#include "src/projects/package.h"

namespace package_module {

struct Api {
  std::expected<package::ProjectEntries, std::string> (*read_zip)(std::string path);
  std::expected<void, std::string> (*write_zip)(std::string path, package::ProjectEntries entries);
  std::optional<std::string> (*read_member)(std::string path, std::string name);
};

// As package::read_zip, write_zip and read_member; a module that cannot be loaded fails the
// call with the reason (read_member gives nothing).
std::expected<package::ProjectEntries, std::string> read_zip(std::string path);
std::expected<void, std::string> write_zip(std::string path, package::ProjectEntries entries);
std::optional<std::string> read_member(std::string path, std::string name);

}  // namespace package_module

extern "C" const package_module::Api* vorn_package_api();
