#include "src/review/prep.h"

#include <fcntl.h>
#include <unistd.h>

#include "src/store/safecopy.h"

namespace fb::prep {

std::expected<void, std::string> link_or_copy(const std::filesystem::path& source,
                                              const std::filesystem::path& target) {
  ::unlink(target.c_str());
  // A link at the source is followed: the staged name must hold the file, not a link that may
  // point somewhere else from its new folder.
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return {};
  return safecopy::copy_file(source, target);
}

}  // namespace fb::prep
