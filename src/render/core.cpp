/*
 * Chooses a Vulkan adapter, opens a device on it for the export, and describes adapters as facts
 * or as JSON text. new_for_export runs the start in order: instance, adapter list, choice, device,
 * and then from_parts, which assembles the Gpu and hooks up the loss callback. The choice itself
 * works on plain candidates of device type and usability, apart from any Vulkan call. Reporting is
 * a separate path, in which adapter_info feeds adapter_facts and report_json prints the result.
 */
#include "src/render/core.h"

#include <algorithm>
#include <cstring>

namespace render {
namespace {

DeviceType type_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return DeviceType::Cpu;
    // Also takes any type value that this switch doesn't know.
    default:
      return DeviceType::Other;
  }
}

// The capacity bounds the search for the terminator, so a completely filled array is not read past
// its end.
std::string text_of(const char* chars, std::size_t capacity) {
  return std::string(chars, strnlen(chars, capacity));
}

// Backslashes doubled, then a backslash before each double quote. Control characters, which
// would make the text invalid JSON, are written as \u escapes; no other character changes.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[(c >> 4) & 0xF];
      out += hex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::Other:
      return "Other";
    case DeviceType::IntegratedGpu:
      return "IntegratedGpu";
    case DeviceType::DiscreteGpu:
      return "DiscreteGpu";
    case DeviceType::VirtualGpu:
      return "VirtualGpu";
    case DeviceType::Cpu:
      return "Cpu";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

// Failures up to the choice of adapter share the prefix of no_adapter; failing to open the device
// has its own, so the text tells which stage stopped.
std::expected<Gpu, std::string> Gpu::new_for_export() {
  auto no_adapter = [](VkResult r) { return std::unexpected("нет адаптера: " + result_name(r)); };
  auto instance = create_instance();
  if (!instance) return no_adapter(instance.error());
  auto adapters = enumerate_adapters(*instance);
  if (!adapters) return no_adapter(adapters.error());
  // An empty list comes with a success result, so an error code is supplied here. Adapters that
  // exist but are all unusable get a different code below.
  if (adapters->empty()) return no_adapter(VK_ERROR_INITIALIZATION_FAILED);
  // Filled in the same order as adapters, because the index that choose_adapter returns is used on
  // that list.
  std::vector<core::Candidate> candidates;
  for (const auto& a : *adapters)
    candidates.push_back({core::adapter_info(a).device_type, adapter_usable(a)});
  const auto best = core::choose_adapter(candidates);
  if (!best) return no_adapter(VK_ERROR_FEATURE_NOT_PRESENT);
  const Adapter& adapter = (*adapters)[*best];
  auto opened = request_device(adapter, "vorn-render");
  if (!opened) return std::unexpected("request_device: " + result_name(opened.error()));
  return from_parts(*instance, adapter, std::move(opened->first), std::move(opened->second));
}

Gpu Gpu::from_parts(Instance instance, Adapter adapter, Device device, Queue queue) {
  Gpu gpu;
  gpu.instance = std::move(instance);
  gpu.adapter = std::move(adapter);
  gpu.device = std::move(device);
  gpu.queue = std::move(queue);
  gpu.lost = std::make_shared<std::atomic<std::uint32_t>>(0);
  gpu.errors = std::make_shared<GpuErrors>();
  // The callback captures its own share of the counter and not the Gpu, which is moved out of this
  // function and may be gone when the callback runs.
  gpu.device.on_lost([lost = gpu.lost](LostReason reason) {
    // 0 stands for no loss reported, 1 for a device that was destroyed, 2 for any other reason.
    lost->exchange(reason == LostReason::Destroyed ? 1 : 2);
  });
  return gpu;
}

Gpu::~Gpu() {
  // A Gpu without a device, such as a default-made one, has nothing to destroy.
  if (device) device.destroy();
}

namespace core {

AdapterInfo adapter_info(const Adapter& adapter) {
  auto driver = vk_struct<VkPhysicalDeviceDriverProperties>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
  auto p2 = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  // Linked before the query, as Vulkan fills just the structures it finds on the pNext chain.
  p2.pNext = &driver;
  vkGetPhysicalDeviceProperties2(adapter.physical, &p2);
  AdapterInfo info;
  info.name = text_of(p2.properties.deviceName, sizeof p2.properties.deviceName);
  info.device_type = type_of(p2.properties.deviceType);
  // The space is added even when one of the two parts is empty.
  info.driver = text_of(driver.driverName, sizeof driver.driverName) + " " +
                text_of(driver.driverInfo, sizeof driver.driverInfo);
  return info;
}

AdapterFacts adapter_facts(const Adapter& adapter) {
  AdapterFacts f;
  f.info = adapter_info(adapter);
  auto m3 = vk_struct<VkPhysicalDeviceMaintenance3Properties>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
  auto p2 = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  p2.pNext = &m3;
  vkGetPhysicalDeviceProperties2(adapter.physical, &p2);
  const auto& limits = p2.properties.limits;
  f.max_texture_2d = limits.maxImageDimension2D;
  // This is the limit on a single memory allocation, used here as the bound for a buffer.
  f.max_buffer_size = m3.maxMemoryAllocationSize;
  f.max_storage_buffer = limits.maxStorageBufferRange;

  VkFormatProperties half{};
  vkGetPhysicalDeviceFormatProperties(adapter.physical, VK_FORMAT_R16G16B16A16_SFLOAT, &half);
  // Passes write their targets as storage images, so "renderable" is storage support.
  f.rgba16f_renderable = half.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
  // Blending is asked separately from storage support because a format may have one without the
  // other.
  f.rgba16f_blendable = half.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  VkFormatProperties full{};
  vkGetPhysicalDeviceFormatProperties(adapter.physical, VK_FORMAT_R32G32B32A32_SFLOAT, &full);
  f.float32_blendable = full.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;

  std::uint32_t n = 0;
  // The first call, with a null array, yields the count; the second fills an array of that size.
  vkGetPhysicalDeviceQueueFamilyProperties(adapter.physical, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(adapter.physical, &n, families.data());
  bool compute_timestamps = false;
  for (const auto& family : families)
    if ((family.queueFlags & VK_QUEUE_COMPUTE_BIT) && family.timestampValidBits > 0)
      compute_timestamps = true;
  // The device-wide flag promises timestamps on all graphics and compute queues. Without it, one
  // compute family with valid timestamp bits is enough.
  f.timestamp_query = limits.timestampComputeAndGraphics || compute_timestamps;

  auto v12 = vk_struct<VkPhysicalDeviceVulkan12Features>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  auto f2 = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  f2.pNext = &v12;
  vkGetPhysicalDeviceFeatures2(adapter.physical, &f2);
  f.shader_f16 = v12.shaderFloat16;
  return f;
}

std::string report_json(const AdapterFacts& f) {
  // The JSON is built by hand: the name and driver texts come from the driver and are escaped,
  // while the other values are numbers, flags or fixed words and need no escaping.
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out =
      "{\"backend\":\"Vulkan\",\"name\":\"" + escaped(f.info.name) + "\",\"deviceType\":\"" +
      std::string(device_type_name(f.info.device_type)) + "\",\"driver\":\"" +
      escaped(f.info.driver) + "\",\"software\":" + flag(is_software(f.info)) +
      ",\"maxTexture2d\":" + std::to_string(f.max_texture_2d) +
      ",\"maxBufferSize\":" + std::to_string(f.max_buffer_size) +
      ",\"rgba16fRenderable\":" + flag(f.rgba16f_renderable) +
      ",\"rgba16fBlendable\":" + flag(f.rgba16f_blendable) +
      ",\"float32Blendable\":" + flag(f.float32_blendable) +
      ",\"timestampQuery\":" + flag(f.timestamp_query) + ",\"shaderF16\":" + flag(f.shader_f16) +
      ",\"maxStorageBuffer\":" + std::to_string(f.max_storage_buffer) + "}";
  return out;
}

std::string adapter_report(const Adapter& adapter) {
  return report_json(adapter_facts(adapter));
}

// The device type decides first; the name catches software renderers that report another type.
// Words match anywhere in the name, so "LLVMpipe (256 bits)" counts. new_for_export doesn't
// consult this and ranks by device type alone.
bool is_software(const AdapterInfo& info) {
  if (info.device_type == DeviceType::Cpu) return true;
  std::string name = info.name;
  // Lowers just A-Z, independent of the locale, and leaves other bytes of the name alone.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const char* word : {"llvmpipe", "lavapipe", "swiftshader", "microsoft basic render", "warp"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

namespace {

// Lower is better. A CPU adapter ranks last but is still chosen when nothing else is usable.
int preference_rank(DeviceType type) {
  switch (type) {
    case DeviceType::DiscreteGpu:
      return 0;
    case DeviceType::IntegratedGpu:
      return 1;
    case DeviceType::VirtualGpu:
      return 2;
    case DeviceType::Other:
      return 3;
    case DeviceType::Cpu:
      return 4;
  }
  return 3;
}

}  // namespace

// The strict comparison keeps the earliest of equals. With a usable integrated adapter, an
// unusable discrete one and two usable discrete ones, in that order, the result is index 2. An
// empty list, or one with nothing usable, gives no value.
std::optional<std::size_t> choose_adapter(std::span<const Candidate> candidates) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].usable) continue;
    if (!best ||
        preference_rank(candidates[i].device_type) < preference_rank(candidates[*best].device_type))
      best = i;
  }
  return best;
}

}  // namespace core
}  // namespace render
