/*
 * Decides which members of a release archive are taken and how much one may unpack to, and leaves
 * the unpacking to a module loaded on demand. Both unpack functions get the module's table through
 * api() and forward their arguments unchanged. The name filter and the cap work without the
 * module.
 */
#include "src/net/unpack.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "src/core/text.h"
#include "src/platform/module.h"

namespace tools {
namespace {

constexpr std::array<std::string_view, 6> DOCUMENTS = {"changelog", "license", "copying",
                                                       "authors",   "readme",  "notice"};

std::expected<const UnpackApi*, std::string> api() {
  // The initialiser runs once and a failure is kept like a table, so later calls return the same
  // error without trying again.
  static const std::expected<const UnpackApi*, std::string> loaded =
      []() -> std::expected<const UnpackApi*, std::string> {
    auto got = platform::load_module("libvorn-unpack.so", "vorn_unpack_api", "VORN_UNPACK_MODULE");
    if (!got) return std::unexpected(got.error());
    return static_cast<const UnpackApi*>(*got);
  }();
  return loaded;
}

constexpr const char* NOT_LOADED = "модуль распаковки не загрузился: ";

// "x.so", "x.so.1", "x.so.1.2.3" (the names the loader looks for and the links between them) or
// "x.dylib".
bool is_library(std::string_view name) {
  if (name.ends_with(".dylib") || name.ends_with(".so")) return true;
  // Each ".so." is tried, since an earlier one may sit inside the name: in "a.so.b.so.1" the first
  // leaves "b.so.1", which fails, and the second leaves "1", which passes.
  for (std::size_t at = name.find(".so."); at != std::string_view::npos;
       at = name.find(".so.", at + 1)) {
    std::string_view version = name.substr(at + 4);
    bool digit_before = false;
    bool ok = !version.empty();
    for (char c : version) {
      if (c >= '0' && c <= '9') {
        digit_before = true;
      } else if (c == '.' && digit_before) {
        digit_before = false;
      } else {
        ok = false;
        break;
      }
    }
    // The version must end on a digit, so "1.2" passes while "1." does not.
    if (ok && digit_before) return true;
  }
  return false;
}

}  // namespace

bool keep_member(std::string_view name, const std::optional<std::string>& wanted) {
  const bool library = is_library(name);
  // These tests come before wanted is consulted; libraries skip them because their names hold
  // dots.
  if (!library) {
    if (name.find('.') != std::string_view::npos) return false;
    for (std::string_view doc : DOCUMENTS)
      if (name == doc) return false;
  }
  // A program ships the libraries it was linked with beside it.
  if (!wanted || library) return true;
  return name == text::to_lower(*wanted);
}

std::uint64_t unpack_cap(std::uint64_t archive_size) {
  constexpr std::uint64_t floor = std::uint64_t{64} << 20;
  // Compares before multiplying, so a huge size saturates instead of wrapping to a small cap. A
  // 300,000-byte archive scales to 30,000,000, below the floor of 67,108,864, and gets the floor.
  const std::uint64_t scaled = archive_size > (UINT64_MAX / 100) ? UINT64_MAX : archive_size * 100;
  return std::max(floor, scaled);
}

std::string unpack_cap_text(std::uint64_t cap) {
  return "архив разворачивается больше чем в " + std::to_string(cap) +
         " байт — распаковка остановлена";
}

std::expected<std::uint64_t, std::string> unpack_flat_only(
    const std::filesystem::path& zip, const std::filesystem::path& dest,
    const std::optional<std::string>& wanted) {
  auto a = api();
  if (!a) return std::unexpected(NOT_LOADED + a.error());
  return (*a)->zip(zip, dest, wanted);
}

std::expected<std::uint64_t, std::string> unpack_tar_flat(
    const std::filesystem::path& tgz, const std::filesystem::path& dest,
    const std::optional<std::string>& wanted) {
  auto a = api();
  if (!a) return std::unexpected(NOT_LOADED + a.error());
  return (*a)->tar(tgz, dest, wanted);
}

}  // namespace tools
