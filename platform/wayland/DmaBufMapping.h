// Screen-cast buffers in DMA-BUF memory, read by the processor: only in the
// linear layout (DRM_FORMAT_MOD_LINEAR), whose pixels lie row after row as
// in shared memory; a buffer is mapped read-only once, when PipeWire adds
// it, and each read of it is bracketed by DMA_BUF_IOCTL_SYNC (start and end
// of a read), so that the processor sees what the device wrote.
#pragma once

#include <spa/buffer/buffer.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform::wayland {

// The layout modifier of linear buffers (DRM_FORMAT_MOD_LINEAR).
constexpr uint64_t kLinearModifier = 0;

// The buffer data types the stream accepts for a format: DMA-BUF where the
// format was agreed with the linear modifier, shared memory (MemFd or plain
// memory) where it was agreed without one or with a layout not read here.
// A bit mask of 1 << spa_data_type.
uint32_t acceptedDataTypes(bool hasModifier, uint64_t modifier);

// Where to map a buffer's data: from a page boundary of the file, so the
// pixels (the data's mapoffset) begin dataOffset bytes into the mapping.
struct MappingPlan {
  off_t fileOffset = 0;
  size_t length = 0;
  size_t dataOffset = 0;
  friend bool operator==(const MappingPlan&, const MappingPlan&) = default;
};

// The plan for DMA-BUF data (nothing for other data, a missing descriptor
// or an empty size).
std::optional<MappingPlan> planMapping(const spa_data& data, size_t pageSize);

// One buffer's DMA-BUF data, mapped read-only for as long as it lives.
// Not thread-safe: used by PipeWire's thread.
class DmaBufMapping {
 public:
  // Maps `data`; nothing when it is not DMA-BUF data or cannot be mapped.
  static std::unique_ptr<DmaBufMapping> map(const spa_data& data);
  ~DmaBufMapping();
  DmaBufMapping(const DmaBufMapping&) = delete;
  DmaBufMapping& operator=(const DmaBufMapping&) = delete;

  // The data (its maxsize bytes), from the data's mapoffset.
  const uint8_t* data() const { return base_ + plan_.dataOffset; }
  size_t size() const { return plan_.length - plan_.dataOffset; }
  // Bracket each read (DMA_BUF_IOCTL_SYNC with DMA_BUF_SYNC_READ). A
  // descriptor that refuses the call is read as it is.
  void beginRead() const;
  void endRead() const;

 private:
  DmaBufMapping(int fd, uint8_t* base, MappingPlan plan) : fd_(fd), base_(base), plan_(plan) {}
  int fd_;  // PipeWire's, not owned
  uint8_t* base_;
  MappingPlan plan_;
};

}  // namespace platform::wayland
