#pragma once
// One member of a zip archive taken out to a file, streamed. libzip lives in the module
// libvorn-zipmember.so, loaded on the first such member, so a start maps no zip library.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace models {

struct ZipErr {
  enum class Kind : std::uint8_t { Open, Unreadable, NoMember, Io };
  Kind kind = Kind::Io;
  std::string text;
};

struct ZipMemberApi {
  std::expected<void, ZipErr> (*extract)(const std::filesystem::path& zip, const std::string& member,
                                         const std::filesystem::path& out);
};

}  // namespace models

extern "C" const models::ZipMemberApi* vorn_zipmember_api();
