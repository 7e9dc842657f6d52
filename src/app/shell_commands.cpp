/*
 * Answers small page commands by asking the shell, and turns an image file named in the clipboard
 * into base64 text. read_clipboard_image_file checks the extension, then the clipboard's current
 * list as read_clipboard_file_paths builds it, and only then opens and reads the file. That list
 * is fetched through on_main, so the command can also run off the main thread.
 */
#include "src/app/shell_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "src/core/text.h"
#include "src/store/storage.h"

namespace lib {
namespace {

const char* const kImageExtensions[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};

// The clipboard is read where the shell keeps it: on the main thread.
template <class T>
T on_main(App& app, std::function<T()> fn) {
  // Posting to the main thread and then waiting for the result on that same thread would never
  // return.
  if (app.shell().on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<T>>();
  auto f = done->get_future();
  // When the shell does not take the closure, the caller gets an empty T; for the clipboard list
  // this ends in the path being refused as not listed.
  if (!app.shell().run_on_main([done, fn] { done->set_value(fn()); })) return T{};
  return f.get();
}

}  // namespace

std::nullptr_t quit_app(App& app) {
  app.shell().request_exit(0);
  return nullptr;
}

bool spellcheck_supported(std::string) { return true; }

std::string titlebar_double_click_action(App& app) {
  return app.shell().titlebar_double_click_action();
}

std::uint32_t clipboard_seq(App& app) {
  std::uint64_t n = app.shell().clipboard_change_count();
  // The counter stops at the 32-bit maximum instead of wrapping: 2^32 gives 4294967295, not 0.
  return n >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

std::vector<std::string> read_clipboard_file_paths(App& app) {
  std::vector<std::string> out;
  for (const auto& uri : app.shell().clipboard_file_uris()) {
    std::string path = text::file_url_path(uri);
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

std::string image_extension(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  std::size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden name, not an extension: "/a/.png" gives an empty text, while
  // "/a/b.tar.PNG" gives "png".
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  // Only ASCII names can match, and no other letter lower-cases into one of them.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

shell::Reply read_clipboard_image_file(App& app, std::string path) {
  std::string ext = image_extension(path);
  if (std::find(std::begin(kImageExtensions), std::end(kImageExtensions), ext) ==
      std::end(kImageExtensions))
    return shell::Reply::error("not an image file");
  std::vector<std::string> listed =
      on_main<std::vector<std::string>>(app, [&app] { return read_clipboard_file_paths(app); });
  if (std::find(listed.begin(), listed.end(), path) == listed.end())
    return shell::Reply::error("этого файла нет в буфере обмена");

  // Through the one reader's open: a pipe or a device named in the clipboard is refused.
  auto opened = storage::open_regular(path);
  if (!opened) return shell::Reply::error(storage::os_error(opened.error()));
  if (opened->size() > CLIPBOARD_IMAGE_LIMIT)
    return shell::Reply::error("картинка в буфере обмена слишком большая: больше 256 МБ");
  // This is a second descriptor beside the one opened holds, so each way out below has to close
  // it.
  const int fd = ::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0);  // a child started meanwhile gets none
  if (fd < 0) return shell::Reply::error(storage::os_error(errno));
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      // The size is checked again because the file can grow after the first check; at most one 64
      // KiB buffer is held past the limit.
      if (bytes.size() > CLIPBOARD_IMAGE_LIMIT) {
        ::close(fd);
        return shell::Reply::error("картинка в буфере обмена слишком большая: больше 256 МБ");
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close may change errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      return shell::Reply::error(storage::os_error(err));
    }
  }
  ::close(fd);
  return shell::Reply::value_of(text::base64_encode(bytes));
}

bool capability_off() { return false; }

}  // namespace lib
