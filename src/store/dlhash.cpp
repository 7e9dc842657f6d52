/*
 * Wraps one SHA-256 state in the dl::Hasher interface: update() feeds it, hex() finishes it, and
 * each download_hasher() call hands out a fresh state.
 */
#include "src/store/dlhash.h"

#include "src/store/sha256.h"

namespace sha256 {
namespace {

class DownloadHasher final : public dl::Hasher {
 public:
  void update(std::span<const std::uint8_t> bytes) override { sha256::update(state_, bytes); }
  std::string hex() override { return sha256::hex(sha256::finish(state_)); }

 private:
  sha256::Hasher state_;
};

}  // namespace

std::unique_ptr<dl::Hasher> download_hasher() {
  return std::make_unique<DownloadHasher>();
}

}  // namespace sha256
