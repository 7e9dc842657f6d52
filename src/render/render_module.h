#pragma once
// The renderer's GPU code (Vulkan) lives in the module libvorn-render.so, loaded on the first
// GPU export, so a start maps no Vulkan library; these are the program's entry points into it.
// The module's handles are shared pointers whose deleters run the module's own code.

#include <expected>
#include <memory>
#include <string>

#include "src/render/core.h"
#include "src/render/export_gpu.h"

namespace render_module {

struct Api {
  std::expected<std::shared_ptr<render::Gpu>, std::string> (*new_for_export)();
  std::string (*adapter_report)(const render::Gpu& gpu);
  // The GPU half of an export; its methods are the module's code.
  std::expected<std::shared_ptr<render::ExportGpu>, std::string> (*open_export)();
};

// The module's table, loaded once; the error says why it could not be.
std::expected<const Api*, std::string> api();

// As render::Gpu::new_for_export and render::core::adapter_report of the Gpu's adapter; a
// module that cannot be loaded fails the call with the reason.
std::expected<std::shared_ptr<render::Gpu>, std::string> new_for_export();
std::string adapter_report(const render::Gpu& gpu);
// As render::open_export_gpu, for the export thread.
std::expected<std::shared_ptr<render::ExportGpu>, std::string> open_export();

}  // namespace render_module

extern "C" const render_module::Api* vorn_render_api();
