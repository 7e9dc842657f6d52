#include "src/review/engine.h"

namespace fb::engine {

std::unique_lock<std::mutex> lock() {
  static std::mutex engine;
  return std::unique_lock<std::mutex>(engine);
}

}  // namespace fb::engine
