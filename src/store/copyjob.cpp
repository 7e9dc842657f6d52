#include "src/store/copyjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "src/core/fileio.h"
#include "src/store/storage.h"

namespace copyjob {
namespace {

constexpr std::size_t kBlock = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int copy_into(int in, int out) {
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

}  // namespace

std::expected<void, std::string> copy_file(const std::filesystem::path& source,
                                           const std::filesystem::path& target) {
  auto opened = storage::open_regular(source);
  if (!opened) return std::unexpected(storage::os_error(opened.error()));
  const int in = opened->fd();
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(storage::os_error(errno));
  // A fresh name made exclusively: a link planted at a fixed part name would be written through.
  auto made =
      storage::create_unique(target.parent_path(), target.filename().string() + ".", ".vornpart");
  if (!made) return std::unexpected(storage::os_error(made.error()));
  const std::filesystem::path part = made->path;
  int err = 0;
  {
    Fd out{made->fd};
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    err = copy_into(in, out.fd);
    if (!err && ::fchmod(out.fd, st.st_mode & 07777) != 0) err = errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!err && ::futimens(out.fd, times) != 0) err = errno;
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (!err && closed != 0) err = errno;
  }
  if (!err && ::rename(part.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(part.c_str());
    return std::unexpected(storage::os_error(err));
  }
  return {};
}

}  // namespace copyjob
