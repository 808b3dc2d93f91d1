/*
 * Reads the SPA_META_Cursor block of one PipeWire buffer into a CursorUpdate. readCursor checks
 * the cursor header and takes the position. When the header points at a bitmap, it hands that
 * bitmap to readBitmap, which checks each offset and size against the metadata's bytes before it
 * converts the pixels into the caller's RGBA storage. layoutOf gives the byte order of each
 * accepted format, and the hot spot is clamped only after an image was replaced. streamToGlobal
 * stands apart and turns stream pixels into global points.
 */
#include "platform/wayland/CursorMetadata.h"

#include <spa/param/video/raw.h>

#include <algorithm>

namespace platform::wayland {

namespace {

// Where red, green, blue and alpha lie in a pixel's four bytes (alpha -1:
// none, opaque). SPA names packed formats by their bytes in memory. Alpha
// is taken as straight, as these formats define it.
struct Layout {
  // Byte indices 0 to 3 within one 4-byte pixel; a is -1 for the x formats, whose output alpha
  // becomes 255.
  int r, g, b, a;
};

// Only the eight packed 4-byte formats below are read; for any other format this returns false,
// and readBitmap then leaves the image unchanged. For example, BGRA keeps blue at byte 0, so red
// comes from byte 2.
bool layoutOf(uint32_t format, Layout& layout) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA: layout = {0, 1, 2, 3}; return true;
    case SPA_VIDEO_FORMAT_BGRA: layout = {2, 1, 0, 3}; return true;
    case SPA_VIDEO_FORMAT_ARGB: layout = {1, 2, 3, 0}; return true;
    case SPA_VIDEO_FORMAT_ABGR: layout = {3, 2, 1, 0}; return true;
    case SPA_VIDEO_FORMAT_RGBx: layout = {0, 1, 2, -1}; return true;
    case SPA_VIDEO_FORMAT_BGRx: layout = {2, 1, 0, -1}; return true;
    case SPA_VIDEO_FORMAT_xRGB: layout = {1, 2, 3, -1}; return true;
    case SPA_VIDEO_FORMAT_xBGR: layout = {3, 2, 1, -1}; return true;
    default: return false;
  }
}

// The bitmap at `bitmapOffset` of the cursor metadata (`metaSize` bytes)
// into `update` and `rgba`; false when it cannot be read.
bool readBitmap(const uint8_t* meta, size_t metaSize, size_t bitmapOffset, uint8_t* rgba, size_t capacity,
                CursorUpdate& update) {
  // The bitmap must start past the cursor header, and its own header must fit. The subtraction
  // runs only after bitmapOffset <= metaSize has passed, so it cannot wrap.
  if (bitmapOffset < sizeof(spa_meta_cursor) || bitmapOffset > metaSize ||
      metaSize - bitmapOffset < sizeof(spa_meta_bitmap)) {
    return false;
  }
  const auto* bitmap = reinterpret_cast<const spa_meta_bitmap*>(meta + bitmapOffset);
  // An invalid bitmap returns false, so the update keeps Image::unchanged.
  if (!spa_meta_bitmap_is_valid(bitmap)) return false;  // no new image
  // A zero pixel offset or an empty size counts as success with a hidden cursor, and no pixels are
  // read.
  if (bitmap->offset == 0 || bitmap->size.width == 0 || bitmap->size.height == 0) {
    update.image = CursorUpdate::Image::hidden;
    return true;
  }
  Layout layout{};
  if (!layoutOf(bitmap->format, layout)) return false;
  const size_t width = bitmap->size.width;
  const size_t height = bitmap->size.height;
  // Each side is capped before the multiplication, so width * height * 4 is at most 256 * 256 * 4
  // = 262144 and cannot overflow; the pixels must also fit the caller's capacity.
  if (width > static_cast<size_t>(kLargestCursor) || height > static_cast<size_t>(kLargestCursor) ||
      width * height * 4 > capacity) {
    return false;
  }
  // A stride that is not positive means tightly packed rows, so a width of 32 gives 128 bytes a
  // row.
  const size_t stride = bitmap->stride > 0 ? static_cast<size_t>(bitmap->stride) : width * 4;
  // The pixels must start after the bitmap header, so that they never overlap it.
  if (stride < width * 4 || bitmap->offset < sizeof(spa_meta_bitmap)) return false;
  const size_t pixelsAt = bitmapOffset + bitmap->offset;
  // The last row needs only width * 4 bytes, not a whole stride. For a 32×32 image with stride
  // 256, that is 256 * 31 + 128 = 8064 bytes from pixelsAt.
  if (pixelsAt > metaSize || metaSize - pixelsAt < stride * (height - 1) + width * 4) return false;

  const uint8_t* pixels = meta + pixelsAt;
  for (size_t row = 0; row < height; ++row) {
    const uint8_t* in = pixels + row * stride;
    uint8_t* out = rgba + row * width * 4;
    // Output rows are packed at width * 4 bytes, whatever the input stride.
    for (size_t column = 0; column < width; ++column, in += 4, out += 4) {
      out[0] = in[layout.r];
      out[1] = in[layout.g];
      out[2] = in[layout.b];
      out[3] = layout.a >= 0 ? in[layout.a] : 255;
    }
  }
  // The size is set only here; a hidden or unchanged update keeps width and height at 0.
  update.image = CursorUpdate::Image::replaced;
  update.width = static_cast<int>(width);
  update.height = static_cast<int>(height);
  return true;
}

}  // namespace

// The update stays at its defaults, with present false, when the buffer has no cursor block, its
// data is null, it is smaller than the cursor header, or the cursor is not valid.
CursorUpdate readCursor(const spa_buffer* buffer, uint8_t* rgba, size_t capacity) {
  CursorUpdate update;
  const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
  if (meta == nullptr || meta->data == nullptr || meta->size < sizeof(spa_meta_cursor)) return update;
  const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
  if (!spa_meta_cursor_is_valid(cursor)) return update;
  update.present = true;
  update.x = cursor->position.x;
  update.y = cursor->position.y;
  // A bitmap_offset of 0 means no bitmap follows. The hot spot is set only for a replaced image,
  // so hidden and failed reads leave it at 0.
  if (cursor->bitmap_offset != 0 &&
      readBitmap(static_cast<const uint8_t*>(meta->data), meta->size, cursor->bitmap_offset, rgba, capacity, update) &&
      update.image == CursorUpdate::Image::replaced) {
    // The hot spot lies within the image.
    update.hotX = std::clamp(cursor->hotspot.x, 0, update.width - 1);
    // The width and height are at least 1 here, so the bounds are ordered. A hot spot x of 40 on a
    // 32-wide image becomes 31, and a negative x becomes 0.
    update.hotY = std::clamp(cursor->hotspot.y, 0, update.height - 1);
  }
  return update;
}

// A scale that is not positive falls back to 1. With origin x 1920, stream x 200 and 2 pixels per
// point, the result is 1920 + 100 = 2020.
Point streamToGlobal(int x, int y, const Point& sourceOrigin, double pixelsPerPoint) {
  const double scale = pixelsPerPoint > 0 ? pixelsPerPoint : 1;
  return Point{sourceOrigin.x + x / scale, sourceOrigin.y + y / scale};
}

}  // namespace platform::wayland
