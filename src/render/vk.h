#pragma once
// The GPU interface the renderer is written against, in the WebGPU model, on Vulkan 1.2 compute:
// shared handles on the instance, the adapter, the device and its queue, textures and buffers,
// command encoders, compute pipelines, submissions numbered by a timeline semaphore, mappings of
// read-back buffers, and queue writes through a staging ring. Every texture stays in the GENERAL
// layout for its whole life, so no caller tracks layouts; callers put `Encoder::barrier` between
// commands that depend on each other.

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace render {

// A Vulkan structure with its type set and every other member zero.
template <typename T>
T vk_struct(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

// The name of a Vulkan result ("VK_ERROR_DEVICE_LOST"): the placeholder of the interface's texts.
std::string result_name(VkResult result);

enum class Format : std::uint8_t {
  Rgba8Unorm,
  Rgba16Float,
  Rgba32Float,
  R32Float,
  R8Uint,
  R16Uint,
  Rg8Uint,
  Rg16Uint,
};
std::uint32_t bytes_per_pixel(Format format);
VkFormat vk_format(Format format);
std::string_view format_name(Format format);

// Usage bits of textures and buffers, with the WebGPU model's values (the pool's key keeps them).
// On Vulkan, TEXTURE_BINDING is a sampled image and RENDER_ATTACHMENT a storage image that
// transfers may also clear, since every pass is a compute dispatch writing its target.
namespace texture_usage {
inline constexpr std::uint32_t COPY_SRC = 1;
inline constexpr std::uint32_t COPY_DST = 2;
inline constexpr std::uint32_t TEXTURE_BINDING = 4;
inline constexpr std::uint32_t STORAGE_BINDING = 8;
inline constexpr std::uint32_t RENDER_ATTACHMENT = 16;
}  // namespace texture_usage
namespace buffer_usage {
inline constexpr std::uint32_t MAP_READ = 1;
inline constexpr std::uint32_t MAP_WRITE = 2;
inline constexpr std::uint32_t COPY_SRC = 4;
inline constexpr std::uint32_t COPY_DST = 8;
inline constexpr std::uint32_t UNIFORM = 64;
inline constexpr std::uint32_t STORAGE = 128;
}  // namespace buffer_usage

class DeviceShared;

struct InstanceObj {
  VkInstance instance = VK_NULL_HANDLE;
  ~InstanceObj();
};
using Instance = std::shared_ptr<InstanceObj>;

struct Adapter {
  Instance instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
};

struct TextureObj {
  std::shared_ptr<DeviceShared> owner;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // The view passes sample; the view they write (an unsigned-integer view for Rgba8Unorm, so
  // codes are stored exactly as integers; the same view for the other formats).
  VkImageView view = VK_NULL_HANDLE;
  VkImageView storage_view = VK_NULL_HANDLE;
  Format format = Format::Rgba8Unorm;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t usage = 0;
  std::string label;
  ~TextureObj();
};
using Texture = std::shared_ptr<TextureObj>;

struct BufferObj {
  std::shared_ptr<DeviceShared> owner;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Persistently mapped host-visible memory of MAP_READ and MAP_WRITE buffers, else null.
  std::byte* mapped = nullptr;
  bool coherent = true;
  std::uint64_t size = 0;
  std::uint32_t usage = 0;
  std::string label;
  ~BufferObj();
};
using Buffer = std::shared_ptr<BufferObj>;

enum class Binding : std::uint8_t { SampledImage, StorageImage, UniformBuffer, StorageBuffer };

struct PipelineObj {
  std::shared_ptr<DeviceShared> owner;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::vector<Binding> bindings;
  std::uint32_t push_bytes = 0;
  std::string label;
  ~PipelineObj();
};
using ComputePipeline = std::shared_ptr<PipelineObj>;

// A host-opened barrier a submission can be made to wait on: tests hold work back with it to see
// what happens while the device is still busy. Open it before the device is destroyed, which
// waits for all work.
struct GateObj {
  std::shared_ptr<DeviceShared> owner;
  VkSemaphore semaphore = VK_NULL_HANDLE;
  void open();
  ~GateObj();
};
using Gate = std::shared_ptr<GateObj>;

using Resource = std::variant<Texture, Buffer>;

// One command buffer being recorded; `Queue::submit` consumes it. Dropped unsubmitted, its
// commands are discarded.
class Encoder {
 public:
  Encoder() = default;
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  ~Encoder();

  VkCommandBuffer command_buffer() const;
  // Keeps an object alive until the submission running these commands has completed.
  void keep(std::shared_ptr<const void> object);
  // Every earlier command's writes are visible to every later one.
  void barrier();
  void copy_texture_to_buffer(const Texture& texture, const Buffer& buffer, std::uint64_t offset,
                              std::uint64_t bytes_per_row);
  void copy_buffer(const Buffer& from, const Buffer& to, std::uint64_t size);
  // The whole texture set to one colour, converted to its format as a clear value; later
  // commands see it.
  void clear(const Texture& texture, const std::array<double, 4>& color);
  // One dispatch of `groups_x` × `groups_y` work groups; `resources` in binding order, `push`
  // the push-constant bytes. Fails only when the device runs out of descriptor memory.
  std::expected<void, std::string> dispatch(const ComputePipeline& pipeline,
                                            std::span<const Resource> resources,
                                            std::span<const std::byte> push, std::uint32_t groups_x,
                                            std::uint32_t groups_y);
  void wait_for(const Gate& gate);

 private:
  friend class Device;
  friend class Queue;
  friend class DeviceShared;
  struct Slot;
  std::shared_ptr<DeviceShared> owner_;
  Slot* slot_ = nullptr;
  std::vector<std::shared_ptr<const void>> kept_;
  std::vector<Gate> gates_;
};

enum class LostReason : std::uint8_t { Destroyed, Unknown };

// Shared handles on the logical device; copies name the same device.
class Device {
 public:
  Device() = default;
  explicit Device(std::shared_ptr<DeviceShared> shared) : shared_(std::move(shared)) {}

  // A texture of width × height (both at least 1). Errors: "устройство: {} {}×{} не создан: {}"
  // with the label, the size and the result.
  std::expected<Texture, std::string> create_texture(std::string_view label, std::uint32_t width,
                                                     std::uint32_t height, Format format,
                                                     std::uint32_t usage) const;
  // A buffer; the same text on failure, its size shown as bytes × 1.
  std::expected<Buffer, std::string> create_buffer(std::string_view label, std::uint64_t size,
                                                   std::uint32_t usage) const;
  std::expected<Encoder, std::string> create_encoder() const;
  // `constants[i]` specialises the shader's constant with id i.
  std::expected<ComputePipeline, std::string> create_compute_pipeline(
      std::string_view label, std::span<const std::uint32_t> spirv, std::vector<Binding> bindings,
      std::uint32_t push_bytes, std::span<const std::uint32_t> constants = {}) const;
  std::expected<Gate, std::string> create_gate() const;

  // Blocks until the given submission (or, without one, everything submitted so far and the
  // queue writes since) has completed; "poll: {}" on failure. A lost device fails at once.
  std::expected<void, std::string> poll(std::optional<std::uint64_t> submission) const;
  // mapAsync for reading: the callback runs from the poll that sees `submission` complete, with
  // nothing on success or the result name; never runs when the device goes first.
  void map_read(const Buffer& buffer, std::uint64_t submission,
                std::function<void(std::expected<void, std::string>)> callback) const;
  // The host view of a mapped buffer's memory, made current; "map range: {}" is the caller's.
  std::expected<const std::byte*, VkResult> mapped_range(const Buffer& buffer) const;

  // Every result of a Vulkan call on this device passes here: VK_ERROR_DEVICE_LOST marks the
  // device lost (the lost notification fires once, every later wait fails at once).
  VkResult check(VkResult result) const;
  // The device-lost notification; from_parts registers the `Gpu`'s.
  void on_lost(std::function<void(LostReason)> notify) const;
  bool is_lost() const;
  // Waits for all work, releases what it held and fires the lost notification as "destroyed".
  void destroy() const;

  std::uint64_t submitted() const;
  std::uint64_t completed() const;
  // Vulkan objects made so far (images, buffers, memory, command buffers, staging chunks,
  // descriptor pools): a warm frame makes none.
  std::uint64_t objects_made() const;
  const VkPhysicalDeviceLimits& limits() const;
  // Whether shaders may use 64-bit floats (enabled wherever the device has them).
  bool has_float64() const;
  std::uint64_t max_allocation() const;
  VkDevice raw() const;
  VkPhysicalDevice physical() const;
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend class Queue;
  std::shared_ptr<DeviceShared> shared_;
};

class Queue {
 public:
  Queue() = default;
  explicit Queue(std::shared_ptr<DeviceShared> shared) : shared_(std::move(shared)) {}

  // Queue writes: the bytes are copied into the staging ring at once and reach the object
  // before any later submission runs; the ring's region is reused only after that submission
  // has completed, so a later write never changes what an earlier submission reads.
  std::expected<void, std::string> write_buffer(const Buffer& buffer, std::uint64_t offset,
                                                std::span<const std::uint8_t> data) const;
  // The whole texture, from rows `bytes_per_row` apart (at least width × bytes per pixel).
  std::expected<void, std::string> write_texture(const Texture& texture,
                                                 std::span<const std::uint8_t> data,
                                                 std::uint64_t bytes_per_row) const;
  // Submits the encoder's commands after every queue write so far; the submission index.
  std::expected<std::uint64_t, std::string> submit(Encoder&& encoder) const;

 private:
  std::shared_ptr<DeviceShared> shared_;
};

// The Vulkan instance with API 1.2; the loader's own variables (VK_DRIVER_FILES …) choose drivers.
std::expected<Instance, VkResult> create_instance();
std::expected<std::vector<Adapter>, VkResult> enumerate_adapters(const Instance& instance);
// Whether the adapter can run the renderer: Vulkan 1.2, a compute queue, timeline semaphores.
bool adapter_usable(const Adapter& adapter);
// A device with one compute queue and timeline semaphores, labelled for diagnostics.
std::expected<std::pair<Device, Queue>, VkResult> request_device(const Adapter& adapter,
                                                                 std::string_view label);

}  // namespace render
