// DMA-BUF buffers: which buffer types a format is given, where a buffer's
// data is mapped from, and the mapping itself (on a memfd standing in for a
// DMA-BUF descriptor: the same mmap; the sync calls it refuses are skipped).
#include "platform/wayland/DmaBufMapping.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

using platform::wayland::MappingPlan;

TEST(DmaBuf, IsAcceptedOnlyInTheLinearLayout) {
  // Without DMA-BUF, the bitmask offers only MemFd and MemPtr. Only the linear modifier switches
  // it to DmaBuf alone. Every other modifier falls back to shared memory.
  const uint32_t sharedMemory = (1u << SPA_DATA_MemFd) | (1u << SPA_DATA_MemPtr);
  EXPECT_EQ(platform::wayland::acceptedDataTypes(false, 0), sharedMemory);
  EXPECT_EQ(platform::wayland::acceptedDataTypes(true, platform::wayland::kLinearModifier), 1u << SPA_DATA_DmaBuf);
  // A tiled layout (Intel X-tiling) and the "unknown layout" modifier.
  EXPECT_EQ(platform::wayland::acceptedDataTypes(true, 0x0100000000000001ull), sharedMemory);
  EXPECT_EQ(platform::wayland::acceptedDataTypes(true, 0x00ffffffffffffffull), sharedMemory);
}

TEST(DmaBuf, IsMappedFromThePageHoldingItsData) {
  struct Case {
    const char* name;
    uint32_t type;
    int64_t fd;
    uint32_t mapoffset, maxsize;
    std::optional<MappingPlan> expected;
  };
  // With 4096-byte pages, the offset is rounded down to the page boundary. The length grows by the
  // remainder, and the third member gives where the data starts inside the mapping. For example,
  // an offset of 4196 maps from 4096 with 1000 + 100 = 1100 bytes, and the data sits at 100. A
  // negative descriptor, zero size or non-DmaBuf type gives no plan.
  const std::vector<Case> cases = {
      {"at the start", SPA_DATA_DmaBuf, 5, 0, 8294400, MappingPlan{0, 8294400, 0}},
      {"on a page boundary", SPA_DATA_DmaBuf, 5, 8192, 1000, MappingPlan{8192, 1000, 0}},
      {"inside a page", SPA_DATA_DmaBuf, 5, 4096 + 100, 1000, MappingPlan{4096, 1100, 100}},
      {"inside the first page", SPA_DATA_DmaBuf, 5, 10, 20, MappingPlan{0, 30, 10}},
      {"no descriptor", SPA_DATA_DmaBuf, -1, 0, 1000, std::nullopt},
      {"empty", SPA_DATA_DmaBuf, 5, 0, 0, std::nullopt},
      {"shared memory", SPA_DATA_MemFd, 5, 0, 1000, std::nullopt},
      {"plain memory", SPA_DATA_MemPtr, -1, 0, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    spa_data data{};
    data.type = c.type;
    data.fd = c.fd;
    data.mapoffset = c.mapoffset;
    data.maxsize = c.maxsize;
    EXPECT_EQ(platform::wayland::planMapping(data, 4096), c.expected) << c.name;
  }
}

TEST(DmaBuf, MapsTheDataReadOnlyFromItsOffset) {
  const int fd = memfd_create("tesmar-dmabuf-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> contents(page * 3);
  // The 7 × i byte pattern makes a mapping taken from the wrong offset show different bytes.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  spa_data data{};
  data.type = SPA_DATA_DmaBuf;
  data.fd = fd;
  // The offset is deliberately off the page boundary. This forces map to round down and then
  // present data 100 bytes into the mapping, while size() still reports maxsize.
  data.mapoffset = static_cast<uint32_t>(page + 100);
  data.maxsize = static_cast<uint32_t>(page);
  {
    // The inner scope destroys the mapping before the descriptor is closed at the end of the test.
    std::unique_ptr<platform::wayland::DmaBufMapping> mapping = platform::wayland::DmaBufMapping::map(data);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->size(), page);
    // The data is read only between beginRead and endRead.
    mapping->beginRead();
    EXPECT_EQ(std::vector<uint8_t>(mapping->data(), mapping->data() + page),
              std::vector<uint8_t>(contents.begin() + static_cast<ptrdiff_t>(page + 100),
                                   contents.begin() + static_cast<ptrdiff_t>(2 * page + 100)));
    mapping->endRead();
  }
  data.type = SPA_DATA_MemFd;  // PipeWire maps that itself
  // A MemFd buffer gets no mapping here: map returns null.
  EXPECT_FALSE(platform::wayland::DmaBufMapping::map(data));
  close(fd);
}

}  // namespace
