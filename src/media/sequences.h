#pragma once
// Numbered still images used as one clip: the series a picked file belongs to, imports into a
// sequence folder of the storage root with the pattern ffmpeg reads them by, and their removal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/shell/json.h"

namespace ffmpeg {

// A file name taken apart around the rightmost run of digits in its stem (the name before its
// last "."). `ext` is the rest from that "." on, lower-cased; prefix and tail keep their case.
struct NumberedName {
  std::string prefix;
  std::string tail;
  std::string ext;
  std::size_t width = 0;
  std::uint32_t number = 0;
  bool padded = false;  // two digits or more, the first "0"
  bool operator==(const NumberedName&) const = default;
};
// None without a digit in the stem, for an empty stem, or for a run past 32 bits.
std::optional<NumberedName> split_numbered_name(std::string_view name);
// The pattern ffmpeg reads the series by (prefix, "%0{width}d", tail, the extension as written;
// a "%" of the name written "%%" so it stays the name's own) and the frame number.
std::optional<std::pair<std::string, std::uint32_t>> frame_number(std::string_view name);
// The text with each "%" written "%%": how ffmpeg's numbered-file readers and writers take a
// name's own percent sign.
std::string percent_escaped(std::string_view text);
// Stable, by frame number; names without one first; ties by the bytes of the name.
void sort_by_frame(std::vector<std::string>& names);

inline constexpr std::string_view NO_FOLDER_TEXT = "у файла нет папки";
inline constexpr std::string_view UNREADABLE_NAME_TEXT = "нечитаемое имя файла";
inline constexpr std::string_view NO_NUMBER_TEXT = "в имени файла нет числового суффикса";
inline constexpr std::string_view NOTHING_TO_IMPORT_TEXT = "нечего импортировать";
inline constexpr std::string_view NO_NUMBERS_TEXT = "в именах файлов нет числового суффикса";

// The clip's base name: the stem without its trailing digits, "-", "." and "_".
std::string sequence_base_name(std::string_view file_name);

// Page commands.
std::expected<std::vector<std::string>, std::string> sequence_siblings(std::string path);
std::expected<jsonx::json, std::string> import_sequence(std::string id,
                                                        std::vector<std::string> paths);
std::expected<bool, std::string> delete_sequence(std::string id);

}  // namespace ffmpeg
