/*
 * Passes trash requests to a module loaded on demand, and works out the home trash folder and the
 * text of a trash record without that module.
 */
#include "src/platform/trash.h"

#include <ctime>
#include <expected>

#include "src/platform/module.h"
#include "src/platform/paths.h"

namespace trash {
namespace {

constexpr const char* kNotLoaded = "модуль корзины не загрузился: ";

std::expected<const Api*, std::string> api() {
  // Initialised once, even with several threads calling. A failed load is kept as well, so later
  // requests return the same error without another try.
  static const std::expected<const Api*, std::string> loaded =
      []() -> std::expected<const Api*, std::string> {
    auto got = platform::load_module("libvorn-trash.so", "vorn_trash_api", "VORN_TRASH_MODULE");
    if (!got) return std::unexpected(got.error());
    return static_cast<const Api*>(*got);
  }();
  return loaded;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

Result to_trash(const std::string& path) {
  auto a = api();
  if (!a) return {Outcome::Failed, kNotLoaded + a.error()};
  return (*a)->to_trash(path);
}

std::optional<std::filesystem::path> home_trash() {
  if (auto data = platform::xdg_dir("XDG_DATA_HOME")) return *data / "Trash";
  if (auto home = platform::known_home()) return *home / ".local/share/Trash";
  return std::nullopt;
}

std::string info_text(const std::string& original, std::time_t deleted) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "[Trash Info]\nPath=";
  for (char ch : original) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      // Works byte by byte: a space (0x20) becomes %20, and a two-byte UTF-8 letter such as D1 8F
      // becomes %D1%8F.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  std::tm tm{};
  localtime_r(&deleted, &tm);
  // With a four-digit year the time takes 19 characters and a terminator, so it fits.
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  out += "\nDeletionDate=";
  out += when;
  out += "\n";
  return out;
}

}  // namespace trash
