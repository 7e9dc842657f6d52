#pragma once
// The user's trash as the desktop keeps it (the freedesktop trash: the file under files/, a record
// for putting it back under info/). GIO does the trashing in the module libvorn-trash.so, loaded
// on the first trash request, so a start maps no GIO for it.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace trash {

enum class Outcome {
  Done,         // the file is in a trash folder, with its record
  NoTrashHere,  // the desktop keeps no trash on the file's volume
  Failed,       // the text says why; the file stays where it was
};

struct Result {
  Outcome outcome = Outcome::Failed;
  std::string text;
};

// Moves the file at path (absolute) into the trash of its volume.
Result to_trash(const std::string& path);

// The home trash: $XDG_DATA_HOME/Trash, else $HOME/.local/share/Trash; none without either.
std::optional<std::filesystem::path> home_trash();

// A record's text: the original path percent-encoded (RFC 3986 unreserved characters and "/"
// kept) and the local deletion time.
std::string info_text(const std::string& original, std::time_t deleted);

struct Api {
  Result (*to_trash)(std::string path);
};

}  // namespace trash

extern "C" const trash::Api* vorn_trash_api();
