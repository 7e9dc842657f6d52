#pragma once
// The program's shared state objects in registration order. Those whose subsystems have not been
// built yet are empty holders until their owners fill them in.

#include <mutex>

#include "src/ai/llama.h"
#include "src/core/abort.h"
#include "src/core/jobs.h"
#include "src/core/states.h"
#include "src/media/tools.h"
#include "src/render/session.h"
#include "src/store/sync.h"

struct BlendState {
  std::mutex mu;
};
struct RecState {
  std::mutex mu;
};

namespace lib {

inline States program_states() {
  States states;
  states.add<SyncState>();
  states.add<FfmpegState>();
  states.add<GpuExportState>();
  states.add<BlendState>();
  states.add<RecState>();
  states.add<LlamaState>();
  states.add<Aborts>();
  states.add<Jobs>();
  return states;
}

}  // namespace lib
