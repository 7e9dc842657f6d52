#pragma once
// The GPU half of an export's render context: the device, the effect kit, the YUV kit and the
// compositor with its pool, behind an interface whose code lives in the renderer module. The
// export thread, which runs in the program with its decoders and encoder, reaches the device
// only through it: every call below is a virtual call into the module. Used by one thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/render/comp.h"
#include "src/render/yuv.h"

namespace render {

// The scratch source the first-frame test of a clip converts into.
inline constexpr std::uint32_t YUV_TEST_HANDLE = 0x7FFE0001;

class ExportGpu {
 public:
  virtual ~ExportGpu() = default;

  // The adapter report of the device (JSON for the page).
  virtual std::string adapter_report() const = 0;

  // A still picture or an RGBA video frame as the handle's source (Comp::put_rgba).
  virtual std::expected<void, std::string> put_rgba(std::uint32_t handle, std::uint32_t width,
                                                    std::uint32_t height,
                                                    std::span<const std::uint8_t> bytes) = 0;
  virtual void drop_source(std::uint32_t handle) = 0;
  // A YUV video frame converted into the handle's source, Rgba8Unorm at the planes' size
  // (YuvKit::convert, mode 0).
  virtual std::expected<void, std::string> put_yuv(std::uint32_t handle,
                                                   std::span<const std::uint8_t> bytes,
                                                   const yuv::Planes& planes, std::uint32_t matrix,
                                                   std::uint8_t full) = 0;
  // The same into the scratch source YUV_TEST_HANDLE, read back at once: 4 bytes a pixel.
  virtual std::expected<std::vector<std::uint8_t>, std::string> yuv_codes(
      std::span<const std::uint8_t> bytes, const yuv::Planes& planes, std::uint32_t matrix,
      std::uint8_t full) = 0;

  virtual std::expected<comp::InFlight, std::string> submit_frame(const comp::Frame& frame,
                                                                  std::uint32_t format,
                                                                  Buffer spare) = 0;
  virtual std::expected<comp::Finished, std::string> finish_frame(comp::InFlight&& frame,
                                                                  comp::Pixels reuse) = 0;

  // The end of the export: every source dropped, the pool emptied, the effect kit released, and
  // one blocking poll so that all submitted work has finished. The device goes with the object.
  virtual void poll_device() = 0;

  // Vulkan objects the device has made so far: a steady run of frames makes none after its
  // first frames.
  virtual std::uint64_t objects_made() const = 0;
};

// Opens the device and builds both kits (the module's code; the program calls it through
// render_module::open_export). `setup` sees the effect kit before the first frame: tests give
// it kinds of their own. Errors: the device's ("нет адаптера: {}", "request_device: {}") and
// the kits'.
std::expected<std::shared_ptr<ExportGpu>, std::string> open_export_gpu(
    const std::function<void(fx::Kit&)>& setup = {});

}  // namespace render
