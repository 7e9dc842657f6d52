/*
 * Loads the renderer's shared library on first use and forwards calls through the function table
 * it returns, passing a load failure on as an error or, for adapter_report, as empty text.
 */
#include "src/render/render_module.h"

#include "src/platform/module.h"

namespace render_module {
namespace {

constexpr const char* kNotLoaded = "модуль рендера не загрузился: ";

}  // namespace

std::expected<const Api*, std::string> api() {
  // Initialised once, even with several threads calling; a failed load is kept too and is not
  // tried again.
  static const std::expected<const Api*, std::string> loaded =
      []() -> std::expected<const Api*, std::string> {
    auto got = platform::load_module("libvorn-render.so", "vorn_render_api", "VORN_RENDER_MODULE");
    if (!got) return std::unexpected(kNotLoaded + got.error());
    return static_cast<const Api*>(*got);
  }();
  return loaded;
}

std::expected<std::shared_ptr<render::Gpu>, std::string> new_for_export() {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  return (*a)->new_for_export();
}

std::string adapter_report(const render::Gpu& gpu) {
  auto a = api();
  return a ? (*a)->adapter_report(gpu) : std::string();
}

std::expected<std::shared_ptr<render::ExportGpu>, std::string> open_export() {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  return (*a)->open_export();
}

}  // namespace render_module
