#pragma once
// One lock per document path: a save that reads the old file, merges into it and writes it back
// holds it throughout, so two saves of one package or unit home never drop each other's entries.

#include <filesystem>
#include <memory>
#include <string>

namespace doclock {

class Held {
 public:
  explicit Held(const std::filesystem::path& path);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

 private:
  std::string key_;
};

}  // namespace doclock
