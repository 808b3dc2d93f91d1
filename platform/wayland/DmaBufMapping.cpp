/*
 * Maps one PipeWire DMA-BUF data block read-only and brackets its reads with sync ioctls.
 * planMapping computes page-aligned offsets. map() passes them to mmap and keeps the plan, which
 * data(), size() and munmap use. acceptedDataTypes chooses, for each agreed format, which buffer
 * data types the stream takes.
 */
#include "platform/wayland/DmaBufMapping.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace platform::wayland {

namespace {

void sync(int fd, uint64_t flags) {
  dma_buf_sync request{};
  // DMA_BUF_SYNC_READ is added to both start and end, so each bracket declares read access.
  request.flags = flags | DMA_BUF_SYNC_READ;
  // The call is retried only on EINTR or EAGAIN. Any other error ends the loop, and the read goes
  // on without sync.
  while (ioctl(fd, DMA_BUF_IOCTL_SYNC, &request) != 0 && (errno == EINTR || errno == EAGAIN)) {
  }
}

}  // namespace

uint32_t acceptedDataTypes(bool hasModifier, uint64_t modifier) {
  // DMA-BUF is accepted only with the linear modifier; every other case gets MemFd or MemPtr.
  if (hasModifier && modifier == kLinearModifier) return 1u << SPA_DATA_DmaBuf;
  return (1u << SPA_DATA_MemFd) | (1u << SPA_DATA_MemPtr);
}

std::optional<MappingPlan> planMapping(const spa_data& data, size_t pageSize) {
  if (data.type != SPA_DATA_DmaBuf || data.fd < 0 || data.maxsize == 0 || pageSize == 0) return std::nullopt;
  MappingPlan plan;
  // mmap needs a page-aligned offset. With mapoffset 5000 and 4096-byte pages, fileOffset is 4096,
  // dataOffset is 904, and length is 904 + maxsize.
  plan.fileOffset = static_cast<off_t>(data.mapoffset / pageSize * pageSize);
  plan.dataOffset = data.mapoffset - static_cast<size_t>(plan.fileOffset);
  plan.length = plan.dataOffset + data.maxsize;
  return plan;
}

std::unique_ptr<DmaBufMapping> DmaBufMapping::map(const spa_data& data) {
  const long page = sysconf(_SC_PAGESIZE);
  // If sysconf fails, 4096 is used as the page size.
  const std::optional<MappingPlan> plan = planMapping(data, page > 0 ? static_cast<size_t>(page) : 4096);
  if (!plan) return nullptr;
  const int fd = static_cast<int>(data.fd);
  void* base = mmap(nullptr, plan->length, PROT_READ, MAP_SHARED, fd, plan->fileOffset);
  if (base == MAP_FAILED) return nullptr;
  return std::unique_ptr<DmaBufMapping>(new DmaBufMapping(fd, static_cast<uint8_t*>(base), *plan));
}

// The unmap uses the same length that was mapped.
DmaBufMapping::~DmaBufMapping() { munmap(base_, plan_.length); }

void DmaBufMapping::beginRead() const { sync(fd_, DMA_BUF_SYNC_START); }

void DmaBufMapping::endRead() const { sync(fd_, DMA_BUF_SYNC_END); }

}  // namespace platform::wayland
