#pragma once
// One running program per user: a later launch hands its arguments and working folder to the
// first one over a Unix socket in the runtime folder, and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lib {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;

  explicit SingleInstance(std::filesystem::path socket_path);
  ~SingleInstance();

  // True when another instance took the arguments (this one should end).
  bool hand_over(const std::vector<std::string>& args, const std::filesystem::path& cwd);
  // Becomes the first instance: later launches reach handler (on the listener's thread).
  bool listen(Handler handler);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

std::filesystem::path single_instance_socket();

}  // namespace lib
