/*
 * Tells the page which form its call body took, and digests a file's content block by block, so
 * that memory use does not grow with file size.
 */
#include "src/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "src/media.h"
#include "src/storage.h"

namespace upload {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

std::string upload_channel(shell::CallRequest& request) {
  return request.payload.is_bytes() ? "raw" : "json";
}

std::expected<std::string, std::string> content_hash(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(storage::os_error(errno));
  // The length enters the digest ahead of the content, so the size must be known before the first
  // read.
  media::ContentDigest digest;
  digest.update_length(static_cast<std::uint64_t>(st.st_size));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage::os_error(errno));
  // Closes the descriptor on every way out below, including a failed read.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadBlock]);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kReadBlock);
    if (n < 0) return std::unexpected(storage::os_error(errno));
    if (n == 0) break;
    // Reads may come back short, so only the n bytes just filled are hashed.
    digest.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  return media::digest_text(digest.finish());
}

}  // namespace upload
