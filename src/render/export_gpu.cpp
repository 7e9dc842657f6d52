/*
 * Implements the export's device interface by forwarding calls to the compositor, the YUV kit and
 * the frame functions, all sharing one device. open_export_gpu builds the object in stages:
 * device, effect kit, the caller's setup, YUV kit. Frames then pass through submit_frame and
 * finish_frame, with sources put or dropped between them. poll_device releases the effect kit, so
 * no frame may be submitted after it.
 */
#include "src/render/export_gpu.h"

#include <optional>

namespace render {
namespace {

class Impl final : public ExportGpu {
 public:
  explicit Impl(Gpu g) : gpu(std::move(g)) {}

  std::string adapter_report() const override { return core::adapter_report(gpu.adapter); }

  std::expected<void, std::string> put_rgba(std::uint32_t handle, std::uint32_t width,
                                            std::uint32_t height,
                                            std::span<const std::uint8_t> bytes) override {
    return comp.put_rgba(gpu, handle, width, height, bytes);
  }

  void drop_source(std::uint32_t handle) override { comp.drop_source(handle); }

  std::expected<void, std::string> put_yuv(std::uint32_t handle,
                                           std::span<const std::uint8_t> bytes,
                                           const yuv::Planes& planes, std::uint32_t matrix,
                                           std::uint8_t full) override {
    // The compositor supplies the handle's texture at the planes' size, and the conversion draws
    // straight into it, so no RGBA copy passes through the CPU.
    auto target = comp.source_fmt(gpu, handle, planes.width, planes.height, Format::Rgba8Unorm);
    if (!target) return std::unexpected(target.error());
    return yuv->convert(gpu, bytes, planes, matrix, full, 0, *target);
  }

  std::expected<std::vector<std::uint8_t>, std::string> yuv_codes(
      std::span<const std::uint8_t> bytes, const yuv::Planes& planes, std::uint32_t matrix,
      std::uint8_t full) override {
    // Goes through put_yuv so that a test frame takes the same conversion as a real one. The
    // scratch source stays in the compositor afterwards; the caller drops it.
    if (auto put = put_yuv(YUV_TEST_HANDLE, bytes, planes, matrix, full); !put)
      return std::unexpected(put.error());
    return fx::read_texture_blocking(gpu, comp.sources.at(YUV_TEST_HANDLE), 4);
  }

  std::expected<comp::InFlight, std::string> submit_frame(const comp::Frame& frame,
                                                          std::uint32_t format,
                                                          Buffer spare) override {
    return comp::submit_frame(gpu, *kit, comp, frame, format, std::move(spare));
  }

  std::expected<comp::Finished, std::string> finish_frame(comp::InFlight&& frame,
                                                          comp::Pixels reuse) override {
    return comp::finish_frame(gpu, std::move(frame), std::move(reuse));
  }

  void poll_device() override {
    comp.sources.clear();
    comp.pool.trim();
    kit.reset();
    if (yuv) yuv->pool.trim();
    (void)gpu.device.poll(std::nullopt);
  }

  std::uint64_t objects_made() const override { return gpu.device.objects_made(); }

  // Destroyed last to first: the kits and the compositor's textures before the device.
  Gpu gpu;
  // Optional because the kit is built from the gpu member, which must exist first. submit_frame
  // dereferences it unchecked.
  std::optional<fx::Kit> kit;
  std::optional<YuvKit> yuv;
  Comp comp;
};

}  // namespace

std::expected<std::shared_ptr<ExportGpu>, std::string> open_export_gpu(
    const std::function<void(fx::Kit&)>& setup) {
  auto gpu = Gpu::new_for_export();
  if (!gpu) return std::unexpected(gpu.error());
  // The device moves into its final place before the kits are built from it; the local gpu is
  // moved from after this line. On a later error the shared pointer frees whatever was built.
  auto impl = std::make_shared<Impl>(std::move(*gpu));
  auto kit = fx::Kit::create(impl->gpu);
  if (!kit) return std::unexpected(kit.error());
  impl->kit = std::move(*kit);
  if (setup) setup(*impl->kit);
  auto yuv = YuvKit::create(impl->gpu);
  if (!yuv) return std::unexpected(yuv.error());
  impl->yuv = std::move(*yuv);
  return impl;
}

}  // namespace render
