#pragma once
// The shared state objects that start-up registers, in registration order. Those whose
// subsystems have not been built yet are empty holders until their owners fill them in.

#include <mutex>

#include "src/abort.h"
#include "src/jobs.h"
#include "src/sync.h"

struct FfmpegState {
  std::mutex mu;
};
struct GpuExportState {
  std::mutex mu;
};
struct BlendState {
  std::mutex mu;
};
struct RecState {
  std::mutex mu;
};
struct LlamaState {
  std::mutex mu;
};

namespace lib {

// One object of each type for the whole run; members are made in registration order.
struct States {
  SyncState sync;
  FfmpegState ffmpeg;
  GpuExportState gpu_export;
  BlendState blend;
  RecState rec;
  LlamaState llama;
  Aborts aborts;
  Jobs jobs;

  template <class T>
  T& get() {
    if constexpr (std::is_same_v<T, SyncState>) return sync;
    else if constexpr (std::is_same_v<T, FfmpegState>) return ffmpeg;
    else if constexpr (std::is_same_v<T, GpuExportState>) return gpu_export;
    else if constexpr (std::is_same_v<T, BlendState>) return blend;
    else if constexpr (std::is_same_v<T, RecState>) return rec;
    else if constexpr (std::is_same_v<T, LlamaState>) return llama;
    else if constexpr (std::is_same_v<T, Aborts>) return aborts;
    else {
      static_assert(std::is_same_v<T, Jobs>, "not a shared state object");
      return jobs;
    }
  }
};

}  // namespace lib
