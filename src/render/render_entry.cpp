// The renderer module's one entry point.
#include "src/render/render_module.h"

namespace {

std::expected<std::shared_ptr<render::Gpu>, std::string> open_gpu() {
  auto gpu = render::Gpu::new_for_export();
  if (!gpu) return std::unexpected(gpu.error());
  return std::make_shared<render::Gpu>(std::move(*gpu));
}

std::string report_of(const render::Gpu& gpu) {
  return render::core::adapter_report(gpu.adapter);
}

std::expected<std::shared_ptr<render::ExportGpu>, std::string> open_export() {
  return render::open_export_gpu();
}

// Positional: the order must match the fields of Api.
const render_module::Api kApi{&open_gpu, &report_of, &open_export};

}  // namespace

// C linkage keeps the name unmangled, so load_module finds it as "vorn_render_api"; default
// visibility exports it even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) const render_module::Api* vorn_render_api() {
  return &kApi;
}
