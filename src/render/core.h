#pragma once
// The renderer's entry: one GPU device per export (`Gpu`), passed by reference to every
// operation of the renderer; the description of the chosen adapter that the export hands to the
// page; and the test that tells a software rasteriser from graphics hardware.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/render/vk.h"

namespace render {

enum class DeviceType : std::uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
std::string_view device_type_name(DeviceType type);

struct AdapterInfo {
  std::string name;
  DeviceType device_type = DeviceType::Other;
  // The driver's name, a blank, and its own description ("llvmpipe Mesa 22.3.6 …").
  std::string driver;
};

struct GpuErrors {
  std::mutex mutex;
  std::vector<std::string> list;
};

struct Gpu {
  Instance instance;
  Adapter adapter;
  Device device;
  Queue queue;
  // 0 while the device lives; 1 once it was destroyed, 2 once it was lost for any other reason.
  std::shared_ptr<std::atomic<std::uint32_t>> lost;
  std::shared_ptr<GpuErrors> errors;

  // Opens the device of the adapter that "high-performance" prefers. Errors: "нет адаптера: {}"
  // (no instance, no usable adapter), "request_device: {}" (the device would not open).
  static std::expected<Gpu, std::string> new_for_export();
  // Takes the four handles, creates `lost` and `errors` and registers the lost notification.
  static Gpu from_parts(Instance instance, Adapter adapter, Device device, Queue queue);

  Gpu() = default;
  Gpu(Gpu&&) noexcept = default;
  Gpu& operator=(Gpu&&) = delete;
  // Waits for the device's work and destroys it.
  ~Gpu();
};

namespace core {

// What the adapter report says, as read from the device.
struct AdapterFacts {
  AdapterInfo info;
  std::uint32_t max_texture_2d = 0;
  std::uint64_t max_buffer_size = 0;
  bool rgba16f_renderable = false;
  bool rgba16f_blendable = false;
  bool float32_blendable = false;
  bool timestamp_query = false;
  bool shader_f16 = false;
  std::uint64_t max_storage_buffer = 0;
};

AdapterInfo adapter_info(const Adapter& adapter);
AdapterFacts adapter_facts(const Adapter& adapter);
// The report as one JSON object without white space, keys in their fixed order.
std::string report_json(const AdapterFacts& facts);
std::string adapter_report(const Adapter& adapter);
bool is_software(const AdapterInfo& info);
// The adapter "high-performance" picks: the first usable one in the order discrete,
// integrated, virtual, other, CPU.
struct Candidate {
  DeviceType device_type = DeviceType::Other;
  bool usable = false;
};
std::optional<std::size_t> choose_adapter(std::span<const Candidate> candidates);

}  // namespace core
}  // namespace render
