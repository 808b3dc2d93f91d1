// The pointer as a screen-cast stream's buffers describe it, where the
// portal offers the cursor as metadata (SPA_META_Cursor): the pointer's
// position in the stream's pixels and, when it changed, the cursor image
// (a spa_meta_bitmap inside the metadata, in one of the packed 8-bit RGB
// video formats of SPA) with its hot spot. Pure reading of the buffer's
// memory as PipeWire lays it out, so that it can be tested on buffers
// built by hand.
#pragma once

#include "platform/Geometry.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <cstddef>
#include <cstdint>

namespace platform::wayland {

// The largest cursor image read, in pixels a side; larger ones are left
// unread (the previous image stays). Also what the stream asks room for.
constexpr int kLargestCursor = 256;
constexpr size_t kLargestCursorBytes = static_cast<size_t>(kLargestCursor) * kLargestCursor * 4;
constexpr size_t kCursorMetaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kLargestCursorBytes;

struct CursorUpdate {
  enum class Image {
    unchanged,  // no new image: the one before still shows
    replaced,   // a new image, in the caller's storage
    hidden,     // the cursor shows no image
  };
  // The buffer carries cursor data (a cursor id other than 0); without it
  // nothing changed.
  bool present = false;
  int x = 0;  // the pointer, in the stream's pixels
  int y = 0;
  Image image = Image::unchanged;
  // replaced: the image's size and hot spot in pixels (the hot spot within
  // the image), its pixels straight RGBA, row after row.
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
};

// Reads the cursor metadata of `buffer`. A new image is converted into
// `rgba` (room for `capacity` bytes, at least kLargestCursorBytes to read
// every image); one that does not fit, is in a format not read (see the
// .cpp) or reaches past the metadata counts as unchanged. Allocates
// nothing.
CursorUpdate readCursor(const spa_buffer* buffer, uint8_t* rgba, size_t capacity);

// A position in the stream's pixels as global top-left points: the
// source's origin (the monitor's logical position) plus the position
// divided by the pixels per point.
Point streamToGlobal(int x, int y, const Point& sourceOrigin, double pixelsPerPoint);

}  // namespace platform::wayland
