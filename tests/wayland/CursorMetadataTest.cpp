// The pointer from a screen-cast stream's cursor metadata: buffers laid out
// as PipeWire hands them over (a spa_buffer whose SPA_META_Cursor holds a
// spa_meta_cursor, a spa_meta_bitmap after it and the image's pixels after
// that), read into positions and straight RGBA images, and through the
// CursorState to the readings the pointer poll and the cursor catalogue
// take.
#include "platform/wayland/CursorMetadata.h"
#include "platform/wayland/CursorState.h"

#include <spa/param/video/raw.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using platform::Point;
using platform::wayland::CursorState;
using platform::wayland::CursorUpdate;
using platform::wayland::kLargestCursorBytes;

constexpr uint32_t kBitmapAt = sizeof(spa_meta_cursor);
constexpr uint32_t kPixelsAt = sizeof(spa_meta_bitmap);  // from the bitmap

// One buffer with cursor metadata of `metaSize` bytes and no data planes.
class CursorBuffer {
 public:
  explicit CursorBuffer(size_t metaSize = platform::wayland::kCursorMetaSize) : storage_(metaSize) {
    meta_.type = SPA_META_Cursor;
    meta_.size = static_cast<uint32_t>(metaSize);
    meta_.data = storage_.data();
    buffer_.n_metas = 1;
    buffer_.metas = &meta_;
  }
  spa_meta_cursor& cursor() { return *reinterpret_cast<spa_meta_cursor*>(storage_.data()); }
  spa_meta_bitmap& bitmap() { return *reinterpret_cast<spa_meta_bitmap*>(storage_.data() + kBitmapAt); }
  // A cursor at (x, y) with a new image of `width` × `height` pixels,
  // `stride` bytes a row, given row by row (`pixels` holds width × 4 bytes a
  // row; padding is left zero).
  void set(uint32_t id, int x, int y, int hotX, int hotY, uint32_t format, uint32_t width, uint32_t height,
           int32_t stride, const std::vector<uint8_t>& pixels) {
    cursor() = spa_meta_cursor{id, 0, {x, y}, {hotX, hotY}, kBitmapAt};
    bitmap() = spa_meta_bitmap{format, {width, height}, stride, kPixelsAt};
    uint8_t* out = storage_.data() + kBitmapAt + kPixelsAt;
    for (uint32_t row = 0; row < height && (row + 1) * width * 4 <= pixels.size(); ++row)
      std::memcpy(out + row * static_cast<size_t>(stride), pixels.data() + row * width * 4, width * 4);
  }
  const spa_buffer* get() const { return &buffer_; }

 private:
  std::vector<uint8_t> storage_;
  spa_meta meta_{};
  spa_buffer buffer_{};
};

CursorUpdate read(const CursorBuffer& buffer, std::vector<uint8_t>& rgba) {
  rgba.assign(kLargestCursorBytes, 0xEE);
  return platform::wayland::readCursor(buffer.get(), rgba.data(), rgba.size());
}

TEST(CursorMetadata, ReadsImagesOfEveryPackedFormatAsStraightRgba) {
  // Two pixels: opaque orange (R 255, G 128, B 0) and half-transparent blue
  // (R 0, G 0, B 255, A 128), in each format's byte order.
  struct Case {
    uint32_t format;
    std::vector<uint8_t> pixels;
    uint8_t secondAlpha;  // the formats without alpha are opaque
  };
  const std::vector<Case> cases = {
      {SPA_VIDEO_FORMAT_RGBA, {255, 128, 0, 255, 0, 0, 255, 128}, 128},
      {SPA_VIDEO_FORMAT_BGRA, {0, 128, 255, 255, 255, 0, 0, 128}, 128},
      {SPA_VIDEO_FORMAT_ARGB, {255, 255, 128, 0, 128, 0, 0, 255}, 128},
      {SPA_VIDEO_FORMAT_ABGR, {255, 0, 128, 255, 128, 255, 0, 0}, 128},
      {SPA_VIDEO_FORMAT_RGBx, {255, 128, 0, 9, 0, 0, 255, 9}, 255},
      {SPA_VIDEO_FORMAT_BGRx, {0, 128, 255, 9, 255, 0, 0, 9}, 255},
      {SPA_VIDEO_FORMAT_xRGB, {9, 255, 128, 0, 9, 0, 0, 255}, 255},
      {SPA_VIDEO_FORMAT_xBGR, {9, 0, 128, 255, 9, 255, 0, 0}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    CursorBuffer buffer;
    // Two rows of the two pixels, each row padded to 12 bytes.
    std::vector<uint8_t> rows = c.pixels;
    rows.insert(rows.end(), c.pixels.begin(), c.pixels.end());
    buffer.set(7, 300, 200, 1, 1, c.format, 2, 2, 12, rows);
    std::vector<uint8_t> rgba;
    const CursorUpdate update = read(buffer, rgba);
    ASSERT_TRUE(update.present);
    EXPECT_EQ(update.x, 300);
    EXPECT_EQ(update.y, 200);
    ASSERT_EQ(update.image, CursorUpdate::Image::replaced);
    EXPECT_EQ(update.width, 2);
    EXPECT_EQ(update.height, 2);
    EXPECT_EQ(update.hotX, 1);
    EXPECT_EQ(update.hotY, 1);
    const std::vector<uint8_t> row = {255, 128, 0, 255, 0, 0, 255, c.secondAlpha};
    std::vector<uint8_t> expected = row;
    expected.insert(expected.end(), row.begin(), row.end());
    EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 16), expected);
  }
}

TEST(CursorMetadata, TellsNewImagesFromPositionsOnlyAndNothingNew) {
  const std::vector<uint8_t> white(4 * 4, 255);
  struct Case {
    const char* name;
    void (*change)(CursorBuffer&);
    bool present;
    CursorUpdate::Image image;
  };
  const std::vector<Case> cases = {
      {"a new image", [](CursorBuffer&) {}, true, CursorUpdate::Image::replaced},
      {"no bitmap: the same image as before", [](CursorBuffer& b) { b.cursor().bitmap_offset = 0; }, true,
       CursorUpdate::Image::unchanged},
      {"id 0: no cursor data", [](CursorBuffer& b) { b.cursor().id = 0; }, false, CursorUpdate::Image::unchanged},
      {"a bitmap without pixels: invisible", [](CursorBuffer& b) { b.bitmap().offset = 0; }, true,
       CursorUpdate::Image::hidden},
      {"a bitmap of format 0: no new image", [](CursorBuffer& b) { b.bitmap().format = 0; }, true,
       CursorUpdate::Image::unchanged},
      {"a format not read", [](CursorBuffer& b) { b.bitmap().format = SPA_VIDEO_FORMAT_NV12; }, true,
       CursorUpdate::Image::unchanged},
      {"the bitmap inside the cursor", [](CursorBuffer& b) { b.cursor().bitmap_offset = 4; }, true,
       CursorUpdate::Image::unchanged},
      {"the bitmap past the metadata", [](CursorBuffer& b) { b.cursor().bitmap_offset = 1u << 30; }, true,
       CursorUpdate::Image::unchanged},
      {"pixels past the metadata", [](CursorBuffer& b) { b.bitmap().offset = 1u << 30; }, true,
       CursorUpdate::Image::unchanged},
      {"a stride shorter than a row", [](CursorBuffer& b) { b.bitmap().stride = 4; }, true,
       CursorUpdate::Image::unchanged},
      {"larger than the largest cursor", [](CursorBuffer& b) { b.bitmap().size = {257, 2}; }, true,
       CursorUpdate::Image::unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorBuffer buffer;
    buffer.set(3, -5, 12, 0, 0, SPA_VIDEO_FORMAT_RGBA, 2, 2, 8, white);
    c.change(buffer);
    std::vector<uint8_t> rgba;
    const CursorUpdate update = read(buffer, rgba);
    EXPECT_EQ(update.present, c.present);
    EXPECT_EQ(update.image, c.image);
    if (c.present) {
      EXPECT_EQ(update.x, -5);
      EXPECT_EQ(update.y, 12);
    }
    if (c.image != CursorUpdate::Image::replaced) {
      EXPECT_EQ(rgba[0], 0xEE) << "pixels written";
    }
  }
  // Metadata too small for the whole image, and a buffer without any.
  CursorBuffer small(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 8);
  small.set(3, 1, 1, 0, 0, SPA_VIDEO_FORMAT_RGBA, 2, 2, 8, {});
  std::vector<uint8_t> rgba;
  EXPECT_EQ(read(small, rgba).image, CursorUpdate::Image::unchanged);
  spa_buffer bare{};
  EXPECT_FALSE(platform::wayland::readCursor(&bare, rgba.data(), rgba.size()).present);
  // Room for fewer pixels than the image has.
  CursorBuffer fits;
  fits.set(3, 1, 1, 0, 0, SPA_VIDEO_FORMAT_RGBA, 2, 2, 8, white);
  EXPECT_EQ(platform::wayland::readCursor(fits.get(), rgba.data(), 15).image, CursorUpdate::Image::unchanged);
}

TEST(CursorMetadata, KeepsTheHotSpotInsideTheImage) {
  const std::vector<uint8_t> pixels(3 * 2 * 4, 200);
  const struct {
    int x, y, expectedX, expectedY;
  } cases[] = {{2, 1, 2, 1}, {9, 9, 2, 1}, {-3, 0, 0, 0}};
  for (const auto& c : cases) {
    CursorBuffer buffer;
    buffer.set(1, 0, 0, c.x, c.y, SPA_VIDEO_FORMAT_BGRA, 3, 2, 12, pixels);
    std::vector<uint8_t> rgba;
    const CursorUpdate update = read(buffer, rgba);
    EXPECT_EQ(update.hotX, c.expectedX) << c.x;
    EXPECT_EQ(update.hotY, c.expectedY) << c.y;
  }
}

TEST(CursorMetadata, StreamPixelsBecomeGlobalPointsFromTheMonitorsPositionAndScale) {
  const struct {
    int x, y;
    Point origin;
    double pixelsPerPoint;
    Point expected;
  } cases[] = {
      {0, 0, {0, 0}, 1, {0, 0}},
      {640, 360, {0, 0}, 1, {640, 360}},
      {640, 360, {1920, 0}, 1, {2560, 360}},      // the second monitor, to the right
      {641, 360, {1920, -200}, 2, {2240.5, -20}},  // a doubled monitor above the primary's top
      {-10, 5, {100, 100}, 1, {90, 105}},          // the pointer just off the monitor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::wayland::streamToGlobal(c.x, c.y, c.origin, c.pixelsPerPoint), c.expected)
        << c.x << "," << c.y << " scale " << c.pixelsPerPoint;
  }
}

// From the buffer to what the pointer poll and the catalogue read: the
// position in screen space, each new image once under a new serial, sizes
// and hot spot in points.
TEST(CursorState, HandsTheStreamsPointerToThePollAndTheCatalogue) {
  CursorState state;
  EXPECT_FALSE(state.following());
  EXPECT_FALSE(state.image(std::nullopt).image);
  state.follow(1080);
  EXPECT_TRUE(state.following());
  EXPECT_FALSE(state.position().located);  // no position yet

  CursorBuffer buffer;
  std::vector<uint8_t> pixels(4 * 4 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
  buffer.set(5, 400, 300, 2, 3, SPA_VIDEO_FORMAT_RGBA, 4, 4, 16, pixels);
  std::vector<uint8_t> rgba;
  const CursorUpdate update = read(buffer, rgba);
  ASSERT_EQ(update.image, CursorUpdate::Image::replaced);
  const double pixelsPerPoint = 2;
  state.setImage(rgba.data(), update.width, update.height, update.hotX, update.hotY, pixelsPerPoint);
  state.setPosition(platform::wayland::streamToGlobal(update.x, update.y, {1920, 0}, pixelsPerPoint));

  const CursorState::Reading reading = state.position();
  ASSERT_TRUE(reading.located);
  EXPECT_EQ(reading.primaryScreenHeight, 1080);
  EXPECT_EQ(reading.location, (Point{2120, 1080 - 150}));

  const auto first = state.image(std::nullopt);
  ASSERT_TRUE(first.image);
  EXPECT_EQ(first.image->pixelWidth, 4);
  EXPECT_EQ(first.image->pixelHeight, 4);
  EXPECT_EQ(first.image->rgba, pixels);
  EXPECT_EQ(first.image->width, 2);
  EXPECT_EQ(first.image->height, 2);
  EXPECT_EQ(first.image->hotX, 1);
  EXPECT_EQ(first.image->hotY, 1.5);
  // The same image: unchanged under its serial, until a new one comes.
  const auto again = state.image(first.serial);
  EXPECT_TRUE(again.unchanged);
  EXPECT_FALSE(again.image);
  state.setPosition({10, 20});  // a move alone keeps the image
  EXPECT_TRUE(state.image(first.serial).unchanged);
  state.setHidden();
  const auto hidden = state.image(first.serial);
  EXPECT_FALSE(hidden.unchanged);
  ASSERT_TRUE(hidden.image);
  EXPECT_EQ(hidden.image->rgba, std::vector<uint8_t>(4, 0));
  EXPECT_NE(hidden.serial, first.serial);
  EXPECT_EQ(state.position().location, (Point{10, 1060}));

  // A stopped stream: nothing is known any more.
  state.forget();
  EXPECT_FALSE(state.following());
  EXPECT_FALSE(state.position().located);
  EXPECT_FALSE(state.image(std::nullopt).image);
}

}  // namespace
