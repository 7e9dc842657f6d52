// The zip-member module: libzip behind one entry point (see zipmember.h).

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "src/ai/zipmember.h"
#include "src/core/fileio.h"

namespace models {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::unexpected<ZipErr> fail(ZipErr::Kind kind, std::string text) {
  return std::unexpected(ZipErr{kind, std::move(text)});
}

std::expected<void, ZipErr> extract(const std::filesystem::path& zip_path, const std::string& name,
                                    const std::filesystem::path& out_path) {
  const int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ZipErr::Kind::Open, storage::os_error(errno));
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(fd, ZIP_RDONLY, &code));
  // A failed zip_fdopen leaves the descriptor with the caller, so it is closed here; after success
  // it belongs to libzip and must not be closed again.
  if (!za) {
    ::close(fd);
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(ZipErr::Kind::Unreadable, text);
  }
  // The exact stored name, nothing looser.
  const zip_int64_t index = zip_name_locate(za.get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return fail(ZipErr::Kind::NoMember, name);
  // Declared after za, so it is destroyed first: the member has to be closed before its archive is
  // discarded.
  std::unique_ptr<zip_file_t, ZipFileCloser> member(
      zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0));
  if (!member) return fail(ZipErr::Kind::Unreadable, zip_strerror(za.get()));
  // Opened only once the member itself has opened, so a missing name neither creates nor empties
  // out_path. A later failure leaves there what was written so far.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fail(ZipErr::Kind::Io, storage::os_error(errno));
  const storage::PageBuffer buf(1 << 20);
  for (;;) {
    // A read may give less than the 1 MiB asked for; 0 is the end, and a negative value is a read,
    // decompression or checksum error.
    const zip_int64_t got = zip_fread(member.get(), buf.chars(), buf.size());
    if (got < 0) {
      ::close(out);
      return fail(ZipErr::Kind::Unreadable, zip_file_strerror(member.get()));
    }
    if (got == 0) break;
    // The error code comes back as a value, so the close below can't overwrite it as it could
    // errno.
    if (int err = storage::write_all(out, {buf.chars(), static_cast<std::size_t>(got)})) {
      ::close(out);
      return fail(ZipErr::Kind::Io, storage::os_error(err));
    }
  }
  // Some file systems report a failed write only at close, so success depends on this result too.
  if (::close(out) != 0) return fail(ZipErr::Kind::Io, storage::os_error(errno));
  return {};
}

const ZipMemberApi kApi{&extract};

}  // namespace
}  // namespace models

extern "C" __attribute__((visibility("default"))) const models::ZipMemberApi* vorn_zipmember_api() {
  return &models::kApi;
}
