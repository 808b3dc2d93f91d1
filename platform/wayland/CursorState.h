// The pointer as the screen-cast stream last described it (CursorMetadata.h),
// handed from the stream's PipeWire thread, which writes it as buffers
// arrive, to the main thread's pointer poll, which reads it through the
// windowing service (position) and the input service (image).
//
// Thread-safe: every call holds lock_ only while it copies a few fields,
// or an image of at most kLargestCursor² pixels when one changed. The image
// storage is made once, with the object, so the writer's calls allocate
// nothing; image() allocates the copy it hands out, and only when the image
// changed since the caller's last serial.
#pragma once

#include "platform/Geometry.h"
#include "platform/InputEvents.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::wayland {

class CursorState {
 public:
  CursorState();

  // Stream: from now on the pointer is followed, in screen space measured
  // from `primaryScreenHeight` (the first output's logical height); until
  // the first position comes it is not located.
  void follow(double primaryScreenHeight);
  // Stream, when it stops: neither position nor image is known any more.
  void forget();
  // Stream, as buffers come: the pointer in global top-left points.
  void setPosition(const Point& global);
  // Stream: a new image, `width` × `height` straight RGBA pixels, its hot
  // spot in pixels; sizes in points are the pixels divided by
  // `pixelsPerPoint`. Larger than kLargestCursor a side: ignored.
  void setImage(const uint8_t* rgba, int width, int height, int hotX, int hotY, double pixelsPerPoint);
  // Stream: the cursor shows no image (one transparent pixel stands for it).
  void setHidden();

  // Whether a stream follows the pointer.
  bool following() const;
  struct Reading {
    bool located = false;        // a position came since follow()
    Point location;              // screen space (y up from the primary screen's bottom)
    double primaryScreenHeight = 0;
  };
  Reading position() const;
  // The image, as InputEventService::currentCursor() answers: unchanged
  // when `lastSerial` is the current serial, no image before the first.
  InputEventService::CursorQuery image(std::optional<uint64_t> lastSerial) const;

 private:
  mutable std::mutex lock_;  // guards every field below
  bool following_ = false;
  double primaryScreenHeight_ = 0;
  std::optional<Point> position_;  // global top-left points
  uint64_t serial_ = 0;            // bumped with every new image (or hiding)
  bool hasImage_ = false;
  int width_ = 0;                  // pixels
  int height_ = 0;
  int hotX_ = 0;
  int hotY_ = 0;
  double pixelsPerPoint_ = 1;
  std::vector<uint8_t> rgba_;      // kLargestCursorBytes, made once
};

}  // namespace platform::wayland
