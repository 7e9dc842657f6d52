#pragma once
// The system font list for the page's text tools: families with their styles, from the font
// folders the system's font configuration names, kept in a cache until the font files change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/json.h"

namespace fonts {

struct FontVariant {
  std::string label;
  std::string css;
  std::uint16_t weight = 400;
  bool italic = false;
};

struct FontFamily {
  std::string name;
  std::vector<FontVariant> variants;
};

// One face as the font-file parser read it.
struct Face {
  std::string family;  // typographic family, else the family
  std::string label;
  std::string css;  // the family (name ID 1)
  std::uint16_t weight = 400;
  bool italic = false;
};

// Appends the path when it names an existing folder (links followed) not yet in the list.
void push_dir(std::vector<std::filesystem::path>& folders, const std::filesystem::path& path);

// The font files of the folders: extension ttf, otf, ttc or otc (any case), down to three
// folder levels below each, folder by folder in listing order, each file once.
std::vector<std::filesystem::path> font_files(const std::vector<std::filesystem::path>& folders);

// Faces grouped into families and sorted as the page shows them.
std::vector<FontFamily> group(const std::vector<Face>& faces);

// The cached list while the font files are unchanged (their count and newest modification time),
// else a fresh scan. Never fails: what cannot be read is left out.
std::vector<FontFamily> scan_if_stale();

// The start-up warm-up: one detached thread filling the cache.
void warm_cache();

jsonx::json to_json(const std::vector<FontFamily>& families);

// Page command.
std::expected<jsonx::json, std::string> list_system_fonts();

// What the font module (fontconfig, FreeType) gives the scan.
struct ParserApi {
  std::vector<std::string> (*font_folders)();
  // Every face of one font file's bytes that parses; nothing for a broken file.
  std::vector<Face> (*read_faces)(const std::string& bytes);
};

}  // namespace fonts

extern "C" const fonts::ParserApi* vorn_fonts_api();
