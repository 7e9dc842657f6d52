/*
 * Puts a small device layer on Vulkan: textures, buffers, compute pipelines, command encoders and
 * a queue. DeviceShared holds the state they share. Queue writes and new textures' first layout
 * changes gather in one pending command buffer, dispatches and copies go into an Encoder, and
 * submit sends the pending commands first, then the encoder's, signalling the next value of one
 * timeline semaphore. A Flight keeps a submission's objects, command slots and staging chunks
 * until the timeline reaches its value; collect then recycles them and runs mapping callbacks.
 * Setup goes create_instance, enumerate_adapters, request_device.
 */
#include "src/render/vk.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

namespace render {

// One reusable command buffer with the descriptor pools it has grown. pool_at is the pool sets are
// taken from now; the pools before it were exhausted in this recording, those after it are left
// from an earlier, larger one.
struct Encoder::Slot {
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> pools;
  std::size_t pool_at = 0;
};

namespace {

// Staging memory comes in chunks of this size; a larger write gets a chunk of its own size,
// kept for later writes like the others.
constexpr std::uint64_t kChunkBytes = std::uint64_t(8) << 20;
// How long one wait on the timeline lasts before the lost flag is looked at again.
constexpr std::uint64_t kWaitSliceNs = 100'000'000;

// The next multiple of `to`, which must not be zero: round_up(10, 4) is 12, round_up(12, 4) stays
// 12. value + to - 1 must fit 64 bits.
std::uint64_t round_up(std::uint64_t value, std::uint64_t to) {
  return (value + to - 1) / to * to;
}

VkImageUsageFlags image_usage(std::uint32_t usage) {
  // Transfers are always allowed: clears, uploads and read-backs need no separate key.
  VkImageUsageFlags out = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (usage & texture_usage::TEXTURE_BINDING) out |= VK_IMAGE_USAGE_SAMPLED_BIT;
  // Render targets become storage images as well: passes here are compute dispatches that write
  // through storage views, so no colour-attachment usage is asked for.
  if (usage & (texture_usage::STORAGE_BINDING | texture_usage::RENDER_ATTACHMENT))
    out |= VK_IMAGE_USAGE_STORAGE_BIT;
  return out;
}

// Tests the same bits that give an image storage usage in image_usage; create_texture relies on
// the two agreeing when it adds an integer view.
bool writes_storage(std::uint32_t usage) {
  return (usage & (texture_usage::STORAGE_BINDING | texture_usage::RENDER_ATTACHMENT)) != 0;
}

// A global barrier over all memory rather than one image or buffer. It can stand between any two
// commands because images stay in the GENERAL layout after create_texture's transition, so no
// layout change is needed here.
void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags from, VkAccessFlags from_access,
                    VkPipelineStageFlags to, VkAccessFlags to_access) {
  auto mb = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  mb.srcAccessMask = from_access;
  mb.dstAccessMask = to_access;
  vkCmdPipelineBarrier(cb, from, to, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// The widest dependency: later commands wait for the earlier ones and see their writes, whatever
// the resource, so callers need not track which one was written.
void full_barrier(VkCommandBuffer cb) {
  memory_barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                 VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
}

// Transfer results become visible to the host (mapped read-backs) and to every later command.
void after_transfer(VkCommandBuffer cb) {
  memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                 VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
}

std::string not_made(std::string_view label, std::uint64_t width, std::uint64_t height,
                     VkResult result) {
  return "устройство: " + std::string(label) + " " + std::to_string(width) + "×" +
         std::to_string(height) + " не создан: " + result_name(result);
}

}  // namespace

std::string result_name(VkResult result) {
  switch (result) {
#define VORN_RESULT(name) \
  case name:              \
    return #name;
    VORN_RESULT(VK_SUCCESS)
    VORN_RESULT(VK_NOT_READY)
    VORN_RESULT(VK_TIMEOUT)
    VORN_RESULT(VK_EVENT_SET)
    VORN_RESULT(VK_EVENT_RESET)
    VORN_RESULT(VK_INCOMPLETE)
    VORN_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY)
    VORN_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    VORN_RESULT(VK_ERROR_INITIALIZATION_FAILED)
    VORN_RESULT(VK_ERROR_DEVICE_LOST)
    VORN_RESULT(VK_ERROR_MEMORY_MAP_FAILED)
    VORN_RESULT(VK_ERROR_LAYER_NOT_PRESENT)
    VORN_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT)
    VORN_RESULT(VK_ERROR_FEATURE_NOT_PRESENT)
    VORN_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER)
    VORN_RESULT(VK_ERROR_TOO_MANY_OBJECTS)
    VORN_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED)
    VORN_RESULT(VK_ERROR_FRAGMENTED_POOL)
    VORN_RESULT(VK_ERROR_UNKNOWN)
    VORN_RESULT(VK_ERROR_OUT_OF_POOL_MEMORY)
    VORN_RESULT(VK_ERROR_INVALID_EXTERNAL_HANDLE)
    VORN_RESULT(VK_ERROR_FRAGMENTATION)
    VORN_RESULT(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
    VORN_RESULT(VK_ERROR_VALIDATION_FAILED_EXT)
    VORN_RESULT(VK_ERROR_NOT_PERMITTED_KHR)
#undef VORN_RESULT
    default:
      return "VkResult " + std::to_string(static_cast<int>(result));
  }
}

// Size of one texel as stored; the row arithmetic of copies and read-backs rests on it, so a new
// Format needs its entry here as well as in vk_format and format_name.
std::uint32_t bytes_per_pixel(Format format) {
  switch (format) {
    case Format::Rgba8Unorm:
      return 4;
    case Format::Rgba16Float:
      return 8;
    case Format::Rgba32Float:
      return 16;
    case Format::R32Float:
      return 4;
    case Format::R8Uint:
      return 1;
    case Format::R16Uint:
      return 2;
    case Format::Rg8Uint:
      return 2;
    case Format::Rg16Uint:
      return 4;
  }
  return 4;
}

VkFormat vk_format(Format format) {
  switch (format) {
    case Format::Rgba8Unorm:
      return VK_FORMAT_R8G8B8A8_UNORM;
    case Format::Rgba16Float:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case Format::Rgba32Float:
      return VK_FORMAT_R32G32B32A32_SFLOAT;
    case Format::R32Float:
      return VK_FORMAT_R32_SFLOAT;
    case Format::R8Uint:
      return VK_FORMAT_R8_UINT;
    case Format::R16Uint:
      return VK_FORMAT_R16_UINT;
    case Format::Rg8Uint:
      return VK_FORMAT_R8G8_UINT;
    case Format::Rg16Uint:
      return VK_FORMAT_R16G16_UINT;
  }
  return VK_FORMAT_UNDEFINED;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Rgba8Unorm:
      return "Rgba8Unorm";
    case Format::Rgba16Float:
      return "Rgba16Float";
    case Format::Rgba32Float:
      return "Rgba32Float";
    case Format::R32Float:
      return "R32Float";
    case Format::R8Uint:
      return "R8Uint";
    case Format::R16Uint:
      return "R16Uint";
    case Format::Rg8Uint:
      return "Rg8Uint";
    case Format::Rg16Uint:
      return "Rg16Uint";
  }
  return "?";
}

// The device's own state behind every handle: its queue, timeline, command slots, staging ring,
// submissions in flight and mapping requests. Used from one thread, except the lost flag.
class DeviceShared {
 public:
  // Host-visible memory mapped for its whole life. `used` is the end of the last region handed
  // out, and regions are cut off one after another from the start.
  struct Chunk {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::byte* data = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;
  };
  // What the GPU may still be using for the submission that signals `value`. The kept pointers are
  // untyped: their purpose is to delay the destructors of textures, buffers, pipelines and gates.
  struct Flight {
    std::uint64_t value = 0;
    std::vector<Encoder::Slot*> slots;
    std::vector<std::unique_ptr<Chunk>> chunks;
    std::vector<std::shared_ptr<const void>> kept;
  };
  // A callback waiting for `submission` to complete; holding the buffer keeps its memory mapped
  // until then.
  struct MapRequest {
    std::uint64_t submission = 0;
    Buffer buffer;
    std::function<void(std::expected<void, std::string>)> callback;
  };
  // The queue writes and texture initialisations waiting for the next submission.
  struct Pending {
    Encoder::Slot* slot = nullptr;
    std::vector<std::shared_ptr<const void>> kept;
  };

  // Released after the destructor body has destroyed the device, as members go last; Vulkan
  // requires an instance to outlive its devices.
  Instance instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkPhysicalDeviceProperties props{};
  VkPhysicalDeviceMemoryProperties memory{};
  std::uint64_t max_allocation = 0;
  bool float64 = false;
  VkSemaphore timeline = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;

  // Timeline values: the last one submitted and the last one seen complete. The first submission
  // signals 1, so 0 means nothing has been submitted.
  std::uint64_t submitted = 0;
  std::uint64_t completed = 0;
  std::uint64_t objects = 0;
  std::atomic<bool> lost{false};
  std::function<void(LostReason)> notify;
  bool shut = false;

  // Owns the slots; the free list, flights, encoders and `pending` hold plain pointers, which stay
  // valid while this vector grows because each slot is allocated separately.
  std::vector<std::unique_ptr<Encoder::Slot>> all_slots;
  std::vector<Encoder::Slot*> free_slots;
  std::vector<std::unique_ptr<Chunk>> free_chunks;
  std::vector<std::unique_ptr<Chunk>> open_chunks;
  // Oldest first, in rising order of value, so release_through can stop at the first unfinished
  // one.
  std::deque<Flight> flights;
  std::vector<MapRequest> maps;
  Pending pending;

  // Textures, buffers, pipelines and encoders hold this state by shared pointer, so none of them
  // is left when this runs. shutdown comes first because it waits for the GPU and returns the
  // flights' chunks to free_chunks, which the next loop destroys; destroying the command pool
  // frees the slots' command buffers.
  ~DeviceShared() {
    shutdown();
    for (auto& chunk : free_chunks) destroy_chunk(*chunk);
    for (auto& slot : all_slots)
      for (auto pool : slot->pools) vkDestroyDescriptorPool(device, pool, nullptr);
    if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
    if (timeline) vkDestroySemaphore(device, timeline, nullptr);
    vkDestroyDevice(device, nullptr);
  }

  // Passes the result through unchanged, so any Vulkan call can be wrapped in it; a device-lost
  // code also sets the lost flag on the way.
  VkResult check(VkResult result) {
    if (result == VK_ERROR_DEVICE_LOST) mark_lost(LostReason::Unknown);
    return result;
  }

  void mark_lost(LostReason reason) {
    // exchange lets the first caller alone through, so notify runs at most once: a shutdown after
    // a real loss does not report Destroyed as well.
    if (!lost.exchange(true) && notify) notify(reason);
  }

  // Walks the types allowed by `bits` and returns the first with both the needed and the preferred
  // flags, else the first with the needed ones. With bits = 0b0110, types 1 and 2 are the
  // candidates.
  std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags need,
                                           VkMemoryPropertyFlags prefer) const {
    std::optional<std::uint32_t> fallback;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      if (!(bits & (1u << i))) continue;
      const auto flags = memory.memoryTypes[i].propertyFlags;
      if ((flags & need) != need) continue;
      if ((flags & prefer) == prefer) return i;
      if (!fallback) fallback = i;
    }
    return fallback;
  }

  std::expected<std::pair<VkDeviceMemory, VkMemoryPropertyFlags>, VkResult> allocate(
      const VkMemoryRequirements& req, VkMemoryPropertyFlags need, VkMemoryPropertyFlags prefer) {
    // The allocation limit is a driver's promise, not a check it makes: a larger request may be
    // granted, fail late or end the process, so it is refused here.
    if (req.size > max_allocation) return std::unexpected(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    auto type = memory_type(req.memoryTypeBits, need, prefer);
    // With no type that has the needed flags, any allowed type will do, preferred ones first. That
    // is why the real flags are returned with the memory: callers that must map it have to test
    // them.
    if (!type) type = memory_type(req.memoryTypeBits, 0, prefer);
    if (!type) return std::unexpected(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const auto& heap = memory.memoryHeaps[memory.memoryTypes[*type].heapIndex];
    if (req.size > heap.size) return std::unexpected(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    auto ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = *type;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    if (auto r = check(vkAllocateMemory(device, &ai, nullptr, &mem)); r != VK_SUCCESS)
      return std::unexpected(r);
    ++objects;
    return std::pair{mem, memory.memoryTypes[*type].propertyFlags};
  }

  std::expected<Encoder::Slot*, VkResult> take_slot() {
    Encoder::Slot* slot = nullptr;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      auto ai =
          vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
      ai.commandPool = command_pool;
      ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      ai.commandBufferCount = 1;
      VkCommandBuffer cb = VK_NULL_HANDLE;
      if (auto r = check(vkAllocateCommandBuffers(device, &ai, &cb)); r != VK_SUCCESS)
        return std::unexpected(r);
      ++objects;
      all_slots.push_back(std::make_unique<Encoder::Slot>());
      slot = all_slots.back().get();
      slot->command_buffer = cb;
    }
    auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // The slot stays in all_slots, so after a failed begin it goes back to the free list for
    // another try.
    if (auto r = check(vkBeginCommandBuffer(slot->command_buffer, &bi)); r != VK_SUCCESS) {
      free_slots.push_back(slot);
      return std::unexpected(r);
    }
    // Whatever earlier submissions wrote is visible to these commands.
    full_barrier(slot->command_buffer);
    return slot;
  }

  // Makes a slot ready for reuse. The GPU must be finished with it or never have received it:
  // callers pass slots of completed flights, or ones whose submission did not happen.
  void recycle(Encoder::Slot* slot) {
    vkResetCommandBuffer(slot->command_buffer, 0);
    // Resets the pools touched since the last recycle, which frees their sets in bulk: with
    // pool_at = 1 and three pools, pools 0 and 1. The second condition covers a slot that has no
    // pool yet.
    for (std::size_t i = 0; i < slot->pool_at + 1 && i < slot->pools.size(); ++i)
      vkResetDescriptorPool(device, slot->pools[i], 0);
    slot->pool_at = 0;
    free_slots.push_back(slot);
  }

  std::expected<VkDescriptorPool, VkResult> descriptor_pool(Encoder::Slot& slot, bool next) {
    // May step one past the last pool; the code below then creates one there. A slot without pools
    // takes the same path with pool_at = 0.
    if (next) ++slot.pool_at;
    if (slot.pool_at < slot.pools.size()) return slot.pools[slot.pool_at];
    // Limits of one pool; when sets or any descriptor type run out, dispatch asks for the next
    // pool, so these are a growth step, not a cap on a recording.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 512},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 256},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 128},
    };
    auto ci = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    ci.maxSets = 256;
    ci.poolSizeCount = 4;
    ci.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (auto r = check(vkCreateDescriptorPool(device, &ci, nullptr, &pool)); r != VK_SUCCESS)
      return std::unexpected(r);
    ++objects;
    slot.pools.push_back(pool);
    slot.pool_at = slot.pools.size() - 1;
    return pool;
  }

  std::expected<VkCommandBuffer, VkResult> pending_commands() {
    // Opened on first use and left open across writes, so writes before a submission share one
    // command buffer.
    if (!pending.slot) {
      auto slot = take_slot();
      if (!slot) return std::unexpected(slot.error());
      pending.slot = *slot;
    }
    return pending.slot->command_buffer;
  }

  void destroy_chunk(Chunk& chunk) {
    vkDestroyBuffer(device, chunk.buffer, nullptr);
    vkFreeMemory(device, chunk.memory, nullptr);
  }

  // A region of `size` bytes at an `align` boundary for the next submission.
  std::expected<std::pair<Chunk*, std::uint64_t>, VkResult> staging(std::uint64_t size,
                                                                    std::uint64_t align) {
    // Tries the space left in the newest chunk: with used = 10 and align = 16 the region starts at
    // 16, and 100 bytes bring used to 116.
    if (!open_chunks.empty()) {
      auto& last = *open_chunks.back();
      const auto at = round_up(last.used, align);
      if (at + size <= last.capacity) {
        last.used = at + size;
        return std::pair{&last, at};
      }
    }
    // Best fit: the smallest free chunk that is large enough, which leaves the bigger ones for
    // bigger writes.
    auto best = free_chunks.end();
    for (auto it = free_chunks.begin(); it != free_chunks.end(); ++it)
      if ((*it)->capacity >= size &&
          (best == free_chunks.end() || (*it)->capacity < (*best)->capacity))
        best = it;
    std::unique_ptr<Chunk> chunk;
    if (best != free_chunks.end()) {
      chunk = std::move(*best);
      free_chunks.erase(best);
    } else {
      chunk = std::make_unique<Chunk>();
      // At least 8 MiB, otherwise the size rounded up to a whole MiB: 3 MiB gets 8, 9.5 MiB gets
      // 10.
      chunk->capacity = std::max(kChunkBytes, round_up(size, std::uint64_t(1) << 20));
      auto bi = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
      bi.size = chunk->capacity;
      bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
      if (auto r = check(vkCreateBuffer(device, &bi, nullptr, &chunk->buffer)); r != VK_SUCCESS)
        return std::unexpected(r);
      ++objects;
      VkMemoryRequirements req;
      vkGetBufferMemoryRequirements(device, chunk->buffer, &req);
      auto mem =
          allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      // allocate may fall back to another memory type, so the flag is tested. Writers copy into
      // the chunk without flushing, which is correct only for coherent memory.
      if (!mem || !(mem->second & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        if (mem) vkFreeMemory(device, mem->first, nullptr);
        vkDestroyBuffer(device, chunk->buffer, nullptr);
        return std::unexpected(mem ? VK_ERROR_OUT_OF_DEVICE_MEMORY : mem.error());
      }
      chunk->memory = mem->first;
      void* data = nullptr;
      VkResult r = check(vkBindBufferMemory(device, chunk->buffer, chunk->memory, 0));
      if (r == VK_SUCCESS)
        r = check(vkMapMemory(device, chunk->memory, 0, VK_WHOLE_SIZE, 0, &data));
      if (r != VK_SUCCESS) {
        destroy_chunk(*chunk);
        return std::unexpected(r);
      }
      chunk->data = static_cast<std::byte*>(data);
    }
    // Set, not added to: a reused chunk starts again at offset 0, which suits every alignment,
    // whatever its `used` said before.
    chunk->used = size;
    open_chunks.push_back(std::move(chunk));
    return std::pair{open_chunks.back().get(), std::uint64_t(0)};
  }

  // Submits the pending queue writes, then the encoder's commands (either may be absent).
  std::expected<std::uint64_t, VkResult> submit(Encoder* encoder) {
    std::vector<VkCommandBuffer> buffers;
    Flight flight;
    // Undo for a submission that did not reach the queue: the slots gathered so far and the
    // staging chunks become free at once. An encoder whose slot has not been taken over yet keeps
    // it and recycles it in its destructor.
    auto give_up = [&](VkResult r) -> std::expected<std::uint64_t, VkResult> {
      for (auto* slot : flight.slots) recycle(slot);
      for (auto& chunk : open_chunks) free_chunks.push_back(std::move(chunk));
      open_chunks.clear();
      return std::unexpected(r);
    };
    // The pending commands go first, so the encoder's commands find textures in the GENERAL layout
    // and uploads finished, even when the encoder was begun before them.
    if (pending.slot) {
      after_transfer(pending.slot->command_buffer);
      flight.slots.push_back(pending.slot);
      flight.kept = std::move(pending.kept);
      // Cleared before the end call can fail, as the slot now belongs to the flight and must not
      // be recycled twice.
      pending = {};
      if (auto r = check(vkEndCommandBuffer(flight.slots.back()->command_buffer)); r != VK_SUCCESS)
        return give_up(r);
      buffers.push_back(flight.slots.back()->command_buffer);
    }
    std::vector<VkSemaphore> waits;
    std::vector<std::uint64_t> wait_values;
    std::vector<VkPipelineStageFlags> wait_stages;
    if (encoder && encoder->slot_) {
      flight.slots.push_back(encoder->slot_);
      // Ownership passes to the flight; with a null slot the encoder's destructor does nothing.
      encoder->slot_ = nullptr;
      for (auto& k : encoder->kept_) flight.kept.push_back(std::move(k));
      encoder->kept_.clear();
      // A gate opens when its timeline semaphore reaches 1. The wait holds back the whole
      // submission, pending writes included, and the flight keeps the gate so the semaphore
      // outlives the wait.
      for (auto& gate : encoder->gates_) {
        waits.push_back(gate->semaphore);
        wait_values.push_back(1);
        wait_stages.push_back(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
        flight.kept.push_back(gate);
      }
      encoder->gates_.clear();
      if (auto r = check(vkEndCommandBuffer(flight.slots.back()->command_buffer)); r != VK_SUCCESS)
        return give_up(r);
      buffers.push_back(flight.slots.back()->command_buffer);
    }
    // Nothing to run: the last submission's value is returned, so a caller can wait for it all the
    // same.
    if (buffers.empty()) return submitted;
    const std::uint64_t value = submitted + 1;
    auto ti =
        vk_struct<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    ti.waitSemaphoreValueCount = static_cast<std::uint32_t>(wait_values.size());
    ti.pWaitSemaphoreValues = wait_values.data();
    ti.signalSemaphoreValueCount = 1;
    ti.pSignalSemaphoreValues = &value;
    auto si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.pNext = &ti;
    si.waitSemaphoreCount = static_cast<std::uint32_t>(waits.size());
    si.pWaitSemaphores = waits.data();
    si.pWaitDstStageMask = wait_stages.data();
    si.commandBufferCount = static_cast<std::uint32_t>(buffers.size());
    si.pCommandBuffers = buffers.data();
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &timeline;
    if (auto r = check(vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE)); r != VK_SUCCESS)
      return give_up(r);
    // Advanced only after the queue accepted the work; a value that nothing signals would make a
    // wait for it endless.
    submitted = value;
    flight.value = value;
    flight.chunks = std::move(open_chunks);
    open_chunks.clear();
    flights.push_back(std::move(flight));
    collect();
    return value;
  }

  // Takes back what completed submissions held and runs the mapping callbacks they satisfy.
  void collect() {
    std::uint64_t value = 0;
    if (check(vkGetSemaphoreCounterValue(device, timeline, &value)) != VK_SUCCESS) return;
    completed = std::max(completed, value);
    release_through(completed);
  }

  void release_through(std::uint64_t value) {
    while (!flights.empty() && flights.front().value <= value) {
      auto flight = std::move(flights.front());
      flights.pop_front();
      for (auto* slot : flight.slots) recycle(slot);
      for (auto& chunk : flight.chunks) {
        chunk->used = 0;
        free_chunks.push_back(std::move(chunk));
      }
    }
    // Ready requests are moved out before any callback runs, since a callback may call map_read
    // and change `maps`.
    std::vector<MapRequest> ready;
    for (auto it = maps.begin(); it != maps.end();) {
      if (it->submission <= value) {
        ready.push_back(std::move(*it));
        it = maps.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& m : ready) {
      // Buffers are mapped when created, so granting a mapping means only that the GPU's copy is
      // finished; a buffer made without a map usage has no pointer and gets an error.
      if (m.buffer->mapped)
        m.callback({});
      else
        m.callback(std::unexpected(result_name(VK_ERROR_MEMORY_MAP_FAILED)));
    }
  }

  std::expected<void, VkResult> wait(std::uint64_t target) {
    while (true) {
      // Looked at before each slice, so a loss reported elsewhere ends the wait within about 100
      // ms instead of never.
      if (lost) return std::unexpected(VK_ERROR_DEVICE_LOST);
      auto wi = vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
      wi.semaphoreCount = 1;
      wi.pSemaphores = &timeline;
      wi.pValues = &target;
      const VkResult r = vkWaitSemaphores(device, &wi, kWaitSliceNs);
      if (r == VK_SUCCESS) break;
      if (r != VK_TIMEOUT) return std::unexpected(check(r));
    }
    // Releases what the reached value covers and runs its mapping callbacks, so they have run when
    // wait returns.
    collect();
    return {};
  }

  void shutdown() {
    if (shut) return;
    // Set first: Device::destroy and the destructor both come here, and the second call must do
    // nothing.
    shut = true;
    if (!lost) submit(nullptr);
    // Still set only when the submit was skipped for a lost device; its commands never reached the
    // queue, so no wait is needed.
    if (pending.slot) recycle(pending.slot);
    pending = {};
    // Work already submitted may still use what it holds, lost flag or not.
    vkDeviceWaitIdle(device);
    completed = submitted;
    for (auto& chunk : open_chunks) free_chunks.push_back(std::move(chunk));
    open_chunks.clear();
    // Emptied by hand rather than through release_through, which would also run the mapping
    // callbacks. Dropping the kept objects frees those nobody else holds.
    while (!flights.empty()) {
      auto flight = std::move(flights.front());
      flights.pop_front();
      for (auto* slot : flight.slots) recycle(slot);
      for (auto& chunk : flight.chunks) free_chunks.push_back(std::move(chunk));
    }
    // Mappings never granted: their callbacks go unrun, which closes their channels.
    maps.clear();
    // From here on new textures, buffers, encoders, writes and submissions fail with
    // VK_ERROR_DEVICE_LOST.
    mark_lost(LostReason::Destroyed);
  }
};

InstanceObj::~InstanceObj() {
  if (instance) vkDestroyInstance(instance, nullptr);
}

// Also cleans up a half-made texture: create_texture returns early on failure and leaves the later
// handles null. Without an integer view both view fields hold the same handle, which must be
// destroyed once.
TextureObj::~TextureObj() {
  if (!owner) return;
  VkDevice d = owner->device;
  if (storage_view && storage_view != view) vkDestroyImageView(d, storage_view, nullptr);
  if (view) vkDestroyImageView(d, view, nullptr);
  if (image) vkDestroyImage(d, image, nullptr);
  if (memory) vkFreeMemory(d, memory, nullptr);
}

BufferObj::~BufferObj() {
  if (!owner) return;
  if (buffer) vkDestroyBuffer(owner->device, buffer, nullptr);
  // Freeing the memory also ends its mapping, so no unmap call is needed.
  if (memory) vkFreeMemory(owner->device, memory, nullptr);
}

PipelineObj::~PipelineObj() {
  if (!owner) return;
  if (pipeline) vkDestroyPipeline(owner->device, pipeline, nullptr);
  if (layout) vkDestroyPipelineLayout(owner->device, layout, nullptr);
  if (set_layout) vkDestroyDescriptorSetLayout(owner->device, set_layout, nullptr);
}

// Signals value 1 from the host and so releases submissions that wait for the gate, whether queued
// before or after this call. To be called once per gate: a timeline semaphore's value must rise
// with each signal.
void GateObj::open() {
  auto si = vk_struct<VkSemaphoreSignalInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO);
  si.semaphore = semaphore;
  si.value = 1;
  owner->check(vkSignalSemaphore(owner->device, &si));
}

GateObj::~GateObj() {
  if (owner && semaphore) vkDestroySemaphore(owner->device, semaphore, nullptr);
}

// ---- Encoder ----

Encoder::Encoder(Encoder&& other) noexcept
    : owner_(std::move(other.owner_)),
      slot_(std::exchange(other.slot_, nullptr)),
      kept_(std::move(other.kept_)),
      gates_(std::move(other.gates_)) {}

// The slot this encoder held was never submitted, so it is recycled before the other's is taken;
// the exchange leaves the source without a slot.
Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    if (slot_) owner_->recycle(slot_);
    owner_ = std::move(other.owner_);
    slot_ = std::exchange(other.slot_, nullptr);
    kept_ = std::move(other.kept_);
    gates_ = std::move(other.gates_);
  }
  return *this;
}

// An encoder dropped without a submission gives its slot back; its recorded commands are
// discarded.
Encoder::~Encoder() {
  if (slot_) owner_->recycle(slot_);
}

// Null once the encoder has been submitted or moved from; the recording methods need it live.
VkCommandBuffer Encoder::command_buffer() const {
  return slot_ ? slot_->command_buffer : VK_NULL_HANDLE;
}

// Holds the object until the submission completes, because the command buffer refers to raw Vulkan
// handles that the object's destructor would destroy.
void Encoder::keep(std::shared_ptr<const void> object) {
  kept_.push_back(std::move(object));
}

void Encoder::barrier() {
  full_barrier(slot_->command_buffer);
}

void Encoder::copy_texture_to_buffer(const Texture& texture, const Buffer& buffer,
                                     std::uint64_t offset, std::uint64_t bytes_per_row) {
  VkCommandBuffer cb = slot_->command_buffer;
  // Waits for earlier writes of any kind, so the copy reads the finished picture.
  memory_barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  VkBufferImageCopy region{};
  region.bufferOffset = offset;
  // Vulkan counts the row length in texels: 512 bytes at 4 bytes a texel is 128, for a texture
  // that may be 100 wide. bytes_per_row must be a multiple of the texel size and cover the width.
  region.bufferRowLength =
      static_cast<std::uint32_t>(bytes_per_row / bytes_per_pixel(texture->format));
  region.bufferImageHeight = texture->height;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {texture->width, texture->height, 1};
  vkCmdCopyImageToBuffer(cb, texture->image, VK_IMAGE_LAYOUT_GENERAL, buffer->buffer, 1, &region);
  after_transfer(cb);
  keep(texture);
  keep(buffer);
}

void Encoder::copy_buffer(const Buffer& from, const Buffer& to, std::uint64_t size) {
  VkCommandBuffer cb = slot_->command_buffer;
  memory_barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  const VkBufferCopy region{0, 0, size};
  vkCmdCopyBuffer(cb, from->buffer, to->buffer, 1, &region);
  after_transfer(cb);
  keep(from);
  keep(to);
}

void Encoder::clear(const Texture& texture, const std::array<double, 4>& color) {
  VkCommandBuffer cb = slot_->command_buffer;
  // Earlier readers are waited for as well as writers, so the clear cannot overwrite a picture
  // still being read.
  memory_barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                 VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  VkClearColorValue value{};
  for (int i = 0; i < 4; ++i) value.float32[i] = static_cast<float>(color[i]);
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cb, texture->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
  after_transfer(cb);
  keep(texture);
}

// Records one compute pass: resource i is bound at binding i, in the order given to
// create_compute_pipeline. No barrier is added, so a pass that reads what an earlier one wrote
// needs barrier() between the two.
std::expected<void, std::string> Encoder::dispatch(const ComputePipeline& pipeline,
                                                   std::span<const Resource> resources,
                                                   std::span<const std::byte> push,
                                                   std::uint32_t groups_x, std::uint32_t groups_y) {
  auto fail = [&](std::string why) {
    return std::unexpected("dispatch " + pipeline->label + ": " + why);
  };
  if (resources.size() != pipeline->bindings.size())
    return fail("привязок не столько, сколько входов");
  if (push.size() != pipeline->push_bytes) return fail("не тот размер констант");
  auto ai = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &pipeline->set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  // At most two tries: the slot's current pool, then, if that one is exhausted or fragmented, the
  // next, which may be newly made. A failure there, or any other error, ends the dispatch.
  for (bool next = false;; next = true) {
    auto pool = owner_->descriptor_pool(*slot_, next);
    if (!pool) return fail(result_name(pool.error()));
    ai.descriptorPool = *pool;
    const VkResult r = vkAllocateDescriptorSets(owner_->device, &ai, &set);
    if (r == VK_SUCCESS) break;
    if ((r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) || next)
      return fail(result_name(owner_->check(r)));
  }
  // Sized in advance: the writes keep pointers into images and buffers, which must not move before
  // the update call.
  std::vector<VkWriteDescriptorSet> writes(resources.size());
  std::vector<VkDescriptorImageInfo> images(resources.size());
  std::vector<VkDescriptorBufferInfo> buffers(resources.size());
  for (std::size_t i = 0; i < resources.size(); ++i) {
    auto& w = writes[i];
    w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set;
    w.dstBinding = static_cast<std::uint32_t>(i);
    w.descriptorCount = 1;
    const Binding kind = pipeline->bindings[i];
    const bool image = kind == Binding::SampledImage || kind == Binding::StorageImage;
    if (image != std::holds_alternative<Texture>(resources[i]))
      return fail("привязка " + std::to_string(i) + " не того рода");
    if (image) {
      const auto& t = std::get<Texture>(resources[i]);
      // For an Rgba8Unorm target the storage view is the unsigned-integer one, so the shader
      // writes codes 0 to 255, not fractions.
      images[i] = {VK_NULL_HANDLE, kind == Binding::StorageImage ? t->storage_view : t->view,
                   VK_IMAGE_LAYOUT_GENERAL};
      w.descriptorType = kind == Binding::StorageImage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                                       : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      w.pImageInfo = &images[i];
      keep(t);
    } else {
      const auto& b = std::get<Buffer>(resources[i]);
      buffers[i] = {b->buffer, 0, VK_WHOLE_SIZE};
      w.descriptorType = kind == Binding::UniformBuffer ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                        : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      w.pBufferInfo = &buffers[i];
      keep(b);
    }
  }
  vkUpdateDescriptorSets(owner_->device, static_cast<std::uint32_t>(writes.size()), writes.data(),
                         0, nullptr);
  VkCommandBuffer cb = slot_->command_buffer;
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->pipeline);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->layout, 0, 1, &set, 0,
                          nullptr);
  // A pipeline without push constants has no range in its layout, and Vulkan does not allow a
  // zero-sized push.
  if (!push.empty())
    vkCmdPushConstants(cb, pipeline->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       static_cast<std::uint32_t>(push.size()), push.data());
  vkCmdDispatch(cb, groups_x, groups_y, 1);
  keep(pipeline);
  return {};
}

void Encoder::wait_for(const Gate& gate) {
  gates_.push_back(gate);
}

// ---- Device ----

std::expected<Texture, std::string> Device::create_texture(std::string_view label,
                                                           std::uint32_t width,
                                                           std::uint32_t height, Format format,
                                                           std::uint32_t usage) const {
  auto& d = *shared_;
  auto fail = [&](VkResult r) { return std::unexpected(not_made(label, width, height, r)); };
  if (d.lost) return fail(VK_ERROR_DEVICE_LOST);
  const VkFormat vf = vk_format(format);
  const VkImageUsageFlags vu = image_usage(usage);
  // An 8-bit target is also viewed as unsigned integers, so passes store their codes exactly.
  const bool int_view = format == Format::Rgba8Unorm && writes_storage(usage);
  // A view in another format of the same texel size is allowed only on an image made with this
  // flag.
  const VkImageCreateFlags flags = int_view ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
  VkImageFormatProperties fp{};
  // Asks the driver about the exact format, usage and flags first, so an unsupported combination
  // is refused before anything is created; `fp` also gives the size limits for it.
  if (auto r = vkGetPhysicalDeviceImageFormatProperties(d.physical, vf, VK_IMAGE_TYPE_2D,
                                                        VK_IMAGE_TILING_OPTIMAL, vu, flags, &fp);
      r != VK_SUCCESS)
    return fail(r);
  // Zero sides are refused too, which write_texture relies on when it computes height - 1.
  if (width == 0 || height == 0 || width > fp.maxExtent.width || height > fp.maxExtent.height ||
      width > d.props.limits.maxImageDimension2D || height > d.props.limits.maxImageDimension2D)
    return fail(VK_ERROR_FORMAT_NOT_SUPPORTED);
  auto tex = std::make_shared<TextureObj>();
  // With the owner set, each later failure can simply return: dropping `tex` destroys what was
  // made up to then.
  tex->owner = shared_;
  tex->format = format;
  tex->width = width;
  tex->height = height;
  tex->usage = usage;
  tex->label = std::string(label);
  auto ci = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  ci.flags = flags;
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = vf;
  ci.extent = {width, height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = vu;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (auto r = d.check(vkCreateImage(d.device, &ci, nullptr, &tex->image)); r != VK_SUCCESS)
    return fail(r);
  ++d.objects;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d.device, tex->image, &req);
  auto mem =
      d.allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!mem) return fail(mem.error());
  tex->memory = mem->first;
  if (auto r = d.check(vkBindImageMemory(d.device, tex->image, tex->memory, 0)); r != VK_SUCCESS)
    return fail(r);
  auto make_view = [&](VkFormat view_format, VkImageView* out) {
    auto vi = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = tex->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = view_format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkResult r = d.check(vkCreateImageView(d.device, &vi, nullptr, out));
    if (r == VK_SUCCESS) ++d.objects;
    return r;
  };
  // Views only for textures that passes bind; a copy-only texture has none.
  if (vu & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT)) {
    if (auto r = make_view(vf, &tex->view); r != VK_SUCCESS) return fail(r);
    if (int_view) {
      if (auto r = make_view(VK_FORMAT_R8G8B8A8_UINT, &tex->storage_view); r != VK_SUCCESS)
        return fail(r);
    } else {
      tex->storage_view = tex->view;
    }
  }
  // The transition out of the undefined layout is recorded with the pending queue writes, so it
  // runs in the next submission ahead of the encoder's commands. No contents are kept: a new
  // texture holds undefined pixels until something writes it.
  auto cb = d.pending_commands();
  if (!cb) return fail(cb.error());
  auto ib = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  ib.srcAccessMask = 0;
  ib.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.image = tex->image;
  ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(*cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       0, 0, nullptr, 0, nullptr, 1, &ib);
  d.pending.kept.push_back(tex);
  return tex;
}

std::expected<Buffer, std::string> Device::create_buffer(std::string_view label, std::uint64_t size,
                                                         std::uint32_t usage) const {
  auto& d = *shared_;
  auto fail = [&](VkResult r) { return std::unexpected(not_made(label, size, 1, r)); };
  if (d.lost) return fail(VK_ERROR_DEVICE_LOST);
  auto buf = std::make_shared<BufferObj>();
  buf->owner = shared_;
  // The size asked for, which range checks and read-back reuse compare against; the Vulkan buffer
  // may be larger, 12 bytes for 10 and 4 for 0.
  buf->size = size;
  buf->usage = usage;
  buf->label = std::string(label);
  auto ci = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  // Vulkan has no empty buffers; one of four bytes stands in.
  ci.size = std::max<std::uint64_t>(round_up(size, 4), 4);
  ci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (usage & buffer_usage::UNIFORM) ci.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (usage & buffer_usage::STORAGE) ci.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (ci.size > d.max_allocation) return fail(VK_ERROR_OUT_OF_DEVICE_MEMORY);
  if (auto r = d.check(vkCreateBuffer(d.device, &ci, nullptr, &buf->buffer)); r != VK_SUCCESS)
    return fail(r);
  ++d.objects;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d.device, buf->buffer, &req);
  const bool host = (usage & (buffer_usage::MAP_READ | buffer_usage::MAP_WRITE)) != 0;
  // Host buffers must be mappable. Read-backs prefer cached memory, as host reads of uncached
  // memory are slow; write buffers prefer coherent memory, which needs no flush.
  const VkMemoryPropertyFlags need = host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT : 0;
  const VkMemoryPropertyFlags prefer =
      !host ? VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT
            : VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                  ((usage & buffer_usage::MAP_READ) ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT
                                                    : VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  auto mem = d.allocate(req, need, prefer);
  if (!mem) return fail(mem.error());
  buf->memory = mem->first;
  if (host && !(mem->second & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
    return fail(VK_ERROR_MEMORY_MAP_FAILED);
  // Remembered for mapped_range, which must invalidate the host's cache when the memory is not
  // coherent.
  buf->coherent = (mem->second & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  if (auto r = d.check(vkBindBufferMemory(d.device, buf->buffer, buf->memory, 0)); r != VK_SUCCESS)
    return fail(r);
  if (host) {
    void* data = nullptr;
    if (auto r = d.check(vkMapMemory(d.device, buf->memory, 0, VK_WHOLE_SIZE, 0, &data));
        r != VK_SUCCESS)
      return fail(r);
    buf->mapped = static_cast<std::byte*>(data);
  }
  return buf;
}

std::expected<Encoder, std::string> Device::create_encoder() const {
  if (shared_->lost) return std::unexpected("encoder: " + result_name(VK_ERROR_DEVICE_LOST));
  auto slot = shared_->take_slot();
  if (!slot) return std::unexpected("encoder: " + result_name(slot.error()));
  Encoder e;
  e.owner_ = shared_;
  e.slot_ = *slot;
  return e;
}

// Builds a set layout, a pipeline layout and the pipeline. The finished parts are stored in `p` as
// they appear, so an early return destroys them with it.
std::expected<ComputePipeline, std::string> Device::create_compute_pipeline(
    std::string_view label, std::span<const std::uint32_t> spirv, std::vector<Binding> bindings,
    std::uint32_t push_bytes, std::span<const std::uint32_t> constants) const {
  auto& d = *shared_;
  auto fail = [&](VkResult r) {
    return std::unexpected("конвейер " + std::string(label) + " не создан: " + result_name(r));
  };
  auto p = std::make_shared<PipelineObj>();
  p->owner = shared_;
  p->bindings = std::move(bindings);
  p->push_bytes = push_bytes;
  p->label = std::string(label);
  std::vector<VkDescriptorSetLayoutBinding> lb(p->bindings.size());
  for (std::size_t i = 0; i < lb.size(); ++i) {
    lb[i].binding = static_cast<std::uint32_t>(i);
    lb[i].descriptorCount = 1;
    lb[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    switch (p->bindings[i]) {
      case Binding::SampledImage:
        lb[i].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        break;
      case Binding::StorageImage:
        lb[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        break;
      case Binding::UniformBuffer:
        lb[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        break;
      case Binding::StorageBuffer:
        lb[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        break;
    }
  }
  auto sli = vk_struct<VkDescriptorSetLayoutCreateInfo>(
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  sli.bindingCount = static_cast<std::uint32_t>(lb.size());
  sli.pBindings = lb.data();
  if (auto r = d.check(vkCreateDescriptorSetLayout(d.device, &sli, nullptr, &p->set_layout));
      r != VK_SUCCESS)
    return fail(r);
  const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
  auto pli = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &p->set_layout;
  // Vulkan does not allow an empty push-constant range, so none is given for push_bytes = 0.
  pli.pushConstantRangeCount = push_bytes ? 1 : 0;
  pli.pPushConstantRanges = &range;
  if (auto r = d.check(vkCreatePipelineLayout(d.device, &pli, nullptr, &p->layout));
      r != VK_SUCCESS)
    return fail(r);
  auto mi = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  mi.codeSize = spirv.size_bytes();
  mi.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (auto r = d.check(vkCreateShaderModule(d.device, &mi, nullptr, &module)); r != VK_SUCCESS)
    return fail(r);
  auto ci = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  ci.stage = vk_struct<VkPipelineShaderStageCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = module;
  ci.stage.pName = "main";
  std::vector<VkSpecializationMapEntry> entries(constants.size());
  // Constant ids follow the position in `constants`: constants[2] sets id 2 and is read from byte
  // offset 8.
  for (std::uint32_t i = 0; i < entries.size(); ++i)
    entries[i] = {i, i * std::uint32_t(sizeof(std::uint32_t)), sizeof(std::uint32_t)};
  const VkSpecializationInfo specialization{static_cast<std::uint32_t>(entries.size()),
                                            entries.data(), constants.size_bytes(),
                                            constants.data()};
  if (!constants.empty()) ci.stage.pSpecializationInfo = &specialization;
  ci.layout = p->layout;
  const VkResult r =
      d.check(vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipeline));
  // The module is needed only while the pipeline is being created, so it goes whether or not that
  // worked.
  vkDestroyShaderModule(d.device, module, nullptr);
  if (r != VK_SUCCESS) return fail(r);
  d.objects += 3;
  return p;
}

std::expected<Gate, std::string> Device::create_gate() const {
  auto g = std::make_shared<GateObj>();
  g->owner = shared_;
  // A timeline semaphore, not a binary one: the host can signal it, and a submission may wait for
  // value 1 before anyone has signalled it.
  auto ti = vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  auto ci = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
  ci.pNext = &ti;
  if (auto r = shared_->check(vkCreateSemaphore(shared_->device, &ci, nullptr, &g->semaphore));
      r != VK_SUCCESS)
    return std::unexpected("gate: " + result_name(r));
  return g;
}

std::expected<void, std::string> Device::poll(std::optional<std::uint64_t> submission) const {
  auto& d = *shared_;
  auto fail = [](VkResult r) { return std::unexpected("poll: " + result_name(r)); };
  if (d.lost) return fail(VK_ERROR_DEVICE_LOST);
  std::uint64_t target = 0;
  if (submission) {
    // Clamped to the last submission: a higher value would not be signalled yet, and the wait
    // would not end.
    target = std::min(*submission, d.submitted);
  } else {
    // Without a number, pending writes are submitted and everything sent so far is waited for.
    if (auto s = d.submit(nullptr); !s) return fail(s.error());
    target = d.submitted;
  }
  if (auto w = d.wait(target); !w) return fail(w.error());
  return {};
}

// Only queues the request. The callback runs inside a later submit or poll that sees the
// submission complete, on the calling thread, or is destroyed unrun by shutdown.
void Device::map_read(const Buffer& buffer, std::uint64_t submission,
                      std::function<void(std::expected<void, std::string>)> callback) const {
  shared_->maps.push_back({submission, buffer, std::move(callback)});
}

std::expected<const std::byte*, VkResult> Device::mapped_range(const Buffer& buffer) const {
  if (!buffer->mapped) return std::unexpected(VK_ERROR_MEMORY_MAP_FAILED);
  // Makes the GPU's writes visible to a cached, non-coherent mapping. The submission that wrote
  // them must have completed; the whole mapping is named, which avoids rounding to the device's
  // atom size.
  if (!buffer->coherent) {
    auto range = vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = buffer->memory;
    range.size = VK_WHOLE_SIZE;
    if (auto r = shared_->check(vkInvalidateMappedMemoryRanges(shared_->device, 1, &range));
        r != VK_SUCCESS)
      return std::unexpected(r);
  }
  return buffer->mapped;
}

VkResult Device::check(VkResult result) const {
  return shared_->check(result);
}

void Device::on_lost(std::function<void(LostReason)> notify) const {
  // Replaces an earlier callback. It is not called for a loss that happened before it was set.
  shared_->notify = std::move(notify);
}

bool Device::is_lost() const {
  return shared_->lost;
}

void Device::destroy() const {
  // Also breaks an ownership circle: flights and pending work keep objects whose owner pointer
  // keeps this state alive.
  shared_->shutdown();
}

std::uint64_t Device::submitted() const {
  return shared_->submitted;
}
std::uint64_t Device::completed() const {
  return shared_->completed;
}
std::uint64_t Device::objects_made() const {
  return shared_->objects;
}
const VkPhysicalDeviceLimits& Device::limits() const {
  return shared_->props.limits;
}
std::uint64_t Device::max_allocation() const {
  return shared_->max_allocation;
}
bool Device::has_float64() const {
  return shared_->float64;
}
VkDevice Device::raw() const {
  return shared_->device;
}
VkPhysicalDevice Device::physical() const {
  return shared_->physical;
}

// ---- Queue ----

std::expected<void, std::string> Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                                                     std::span<const std::uint8_t> data) const {
  auto& d = *shared_;
  if (data.empty()) return {};
  // Written as a subtraction because offset + size could wrap: 8 bytes at offset 12 of a 16-byte
  // buffer fail, since 8 > 16 - 12.
  if (offset > buffer->size || data.size() > buffer->size - offset)
    return std::unexpected("запись в " + buffer->label + ": " + std::to_string(offset) + "+" +
                           std::to_string(data.size()) + " Б за пределами " +
                           std::to_string(buffer->size) + " Б");
  if (d.lost) return std::unexpected("write: " + result_name(VK_ERROR_DEVICE_LOST));
  auto region = d.staging(data.size(), 4);
  if (!region) return std::unexpected("write: " + result_name(region.error()));
  auto cb = d.pending_commands();
  if (!cb) return std::unexpected("write: " + result_name(cb.error()));
  auto [chunk, at] = *region;
  // Copied now, so the caller may reuse `data` on return, although the GPU copy runs with the next
  // submission.
  std::memcpy(chunk->data + at, data.data(), data.size());
  const VkBufferCopy copy{at, offset, data.size()};
  vkCmdCopyBuffer(*cb, chunk->buffer, buffer->buffer, 1, &copy);
  d.pending.kept.push_back(buffer);
  return {};
}

std::expected<void, std::string> Queue::write_texture(const Texture& texture,
                                                      std::span<const std::uint8_t> data,
                                                      std::uint64_t bytes_per_row) const {
  auto& d = *shared_;
  const std::uint64_t row = std::uint64_t(texture->width) * bytes_per_pixel(texture->format);
  // The last row needs no padding: 100 pixels at 4 bytes, 512 bytes per row and 3 rows need 512 *
  // 2 + 400 = 1424 bytes.
  const std::uint64_t need = bytes_per_row * (texture->height - 1) + row;
  if (bytes_per_row < row || data.size() < need)
    return std::unexpected("запись в " + texture->label + ": " + std::to_string(data.size()) +
                           " Б на " + std::to_string(texture->width) + "×" +
                           std::to_string(texture->height));
  if (d.lost) return std::unexpected("write: " + result_name(VK_ERROR_DEVICE_LOST));
  // Staged without padding. Vulkan wants the buffer offset to be a multiple of the texel size, and
  // 16 is one for every Format.
  auto region = d.staging(row * texture->height, 16);
  if (!region) return std::unexpected("write: " + result_name(region.error()));
  auto cb = d.pending_commands();
  if (!cb) return std::unexpected("write: " + result_name(cb.error()));
  auto [chunk, at] = *region;
  if (bytes_per_row == row) {
    std::memcpy(chunk->data + at, data.data(), row * texture->height);
  } else {
    for (std::uint64_t y = 0; y < texture->height; ++y)
      std::memcpy(chunk->data + at + y * row, data.data() + y * bytes_per_row, row);
  }
  // A row length left at 0 tells Vulkan that rows are tightly packed, as they are in staging.
  VkBufferImageCopy copy{};
  copy.bufferOffset = at;
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {texture->width, texture->height, 1};
  vkCmdCopyBufferToImage(*cb, chunk->buffer, texture->image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
  d.pending.kept.push_back(texture);
  return {};
}

std::expected<std::uint64_t, std::string> Queue::submit(Encoder&& encoder) const {
  // Taken over first, so the encoder's slot is recycled on return when the submission is refused.
  Encoder taken = std::move(encoder);
  if (shared_->lost) return std::unexpected("submit: " + result_name(VK_ERROR_DEVICE_LOST));
  auto value = shared_->submit(&taken);
  if (!value) return std::unexpected("submit: " + result_name(value.error()));
  return *value;
}

// ---- Opening ----

std::expected<Instance, VkResult> create_instance() {
  auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "vorn-render";
  app.pEngineName = "vorn-render";
  // Timeline semaphores are core from this version, so no extension is requested.
  app.apiVersion = VK_API_VERSION_1_2;
  auto ci = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  ci.pApplicationInfo = &app;
  auto inst = std::make_shared<InstanceObj>();
  if (auto r = vkCreateInstance(&ci, nullptr, &inst->instance); r != VK_SUCCESS) {
    inst->instance = VK_NULL_HANDLE;
    return std::unexpected(r);
  }
  return inst;
}

std::expected<std::vector<Adapter>, VkResult> enumerate_adapters(const Instance& instance) {
  std::uint32_t n = 0;
  if (auto r = vkEnumeratePhysicalDevices(instance->instance, &n, nullptr); r != VK_SUCCESS)
    return std::unexpected(r);
  std::vector<VkPhysicalDevice> all(n);
  // The list may change between the two calls: VK_INCOMPLETE means it grew and is accepted with
  // what fits, and the resize below drops unused entries when it shrank.
  if (auto r = vkEnumeratePhysicalDevices(instance->instance, &n, all.data());
      r != VK_SUCCESS && r != VK_INCOMPLETE)
    return std::unexpected(r);
  all.resize(n);
  std::vector<Adapter> out;
  for (auto p : all) out.push_back({instance, p});
  return out;
}

namespace {

std::optional<std::uint32_t> compute_family(VkPhysicalDevice physical) {
  std::uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &n, families.data());
  // The first family with compute will do; Vulkan guarantees transfers on it too.
  for (std::uint32_t i = 0; i < n; ++i)
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) return i;
  return std::nullopt;
}

}  // namespace

// Checks the version, a compute family and timeline semaphores before creating the device; the
// unnamed text argument is ignored.
std::expected<std::pair<Device, Queue>, VkResult> request_device(const Adapter& adapter,
                                                                 std::string_view) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(adapter.physical, &props);
  if (props.apiVersion < VK_API_VERSION_1_2) return std::unexpected(VK_ERROR_INCOMPATIBLE_DRIVER);
  const auto family = compute_family(adapter.physical);
  if (!family) return std::unexpected(VK_ERROR_FEATURE_NOT_PRESENT);
  auto have = vk_struct<VkPhysicalDeviceVulkan12Features>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  auto f2 = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  f2.pNext = &have;
  vkGetPhysicalDeviceFeatures2(adapter.physical, &f2);
  if (!have.timelineSemaphore) return std::unexpected(VK_ERROR_FEATURE_NOT_PRESENT);

  auto want = vk_struct<VkPhysicalDeviceVulkan12Features>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  want.timelineSemaphore = VK_TRUE;
  auto want2 = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  want2.pNext = &want;
  // The large blur rounds its steps as the filter's fused multiply-add only with these.
  want2.features.shaderFloat64 = f2.features.shaderFloat64;
  const float priority = 1.0f;
  auto qi = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  qi.queueFamilyIndex = *family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  auto ci = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  ci.pNext = &want2;
  ci.queueCreateInfoCount = 1;
  ci.pQueueCreateInfos = &qi;
  VkDevice device = VK_NULL_HANDLE;
  if (auto r = vkCreateDevice(adapter.physical, &ci, nullptr, &device); r != VK_SUCCESS)
    return std::unexpected(r);

  // From here `d` owns the device, so a failed step below can return and let the destructor clean
  // up, null handles included.
  auto d = std::make_shared<DeviceShared>();
  d->instance = adapter.instance;
  d->physical = adapter.physical;
  d->device = device;
  d->family = *family;
  d->props = props;
  vkGetDeviceQueue(device, *family, 0, &d->queue);
  vkGetPhysicalDeviceMemoryProperties(adapter.physical, &d->memory);
  auto m3 = vk_struct<VkPhysicalDeviceMaintenance3Properties>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
  auto p2 = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  p2.pNext = &m3;
  vkGetPhysicalDeviceProperties2(adapter.physical, &p2);
  d->max_allocation = m3.maxMemoryAllocationSize;
  d->float64 = want2.features.shaderFloat64;

  auto ti = vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  auto si = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
  si.pNext = &ti;
  if (auto r = vkCreateSemaphore(device, &si, nullptr, &d->timeline); r != VK_SUCCESS)
    return std::unexpected(r);
  auto pi = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // recycle resets command buffers one at a time, which Vulkan allows only with this flag.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = *family;
  if (auto r = vkCreateCommandPool(device, &pi, nullptr, &d->command_pool); r != VK_SUCCESS)
    return std::unexpected(r);
  d->objects = 2;
  return std::pair{Device(d), Queue(d)};
}

// Applies the same tests as request_device without creating anything; a requirement added there
// belongs here too.
bool adapter_usable(const Adapter& adapter) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(adapter.physical, &props);
  if (props.apiVersion < VK_API_VERSION_1_2 || !compute_family(adapter.physical)) return false;
  auto have = vk_struct<VkPhysicalDeviceVulkan12Features>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  auto f2 = vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  f2.pNext = &have;
  vkGetPhysicalDeviceFeatures2(adapter.physical, &f2);
  return have.timelineSemaphore;
}

}  // namespace render
