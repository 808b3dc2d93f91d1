/*
 * Holds the pointer state that the stream thread writes and the main thread reads, with every
 * field behind one mutex. follow and forget bracket a stream, while setPosition, setImage and
 * setHidden update it as buffers arrive. Each image change and each forget bumps serial_, so
 * image() can tell a caller that nothing changed. position() turns the stored top-left points into
 * y-up screen space using primaryScreenHeight_.
 */
#include "platform/wayland/CursorState.h"

#include "platform/wayland/CursorMetadata.h"

#include <cstring>

namespace platform::wayland {

// The storage is sized once for the largest cursor, so the memcpy in setImage always fits and
// never allocates.
CursorState::CursorState() : rgba_(kLargestCursorBytes) {}

void CursorState::follow(double primaryScreenHeight) {
  std::lock_guard<std::mutex> guard(lock_);
  following_ = true;
  primaryScreenHeight_ = primaryScreenHeight;
  // Clearing the position makes position() report "not located" until the next setPosition.
  position_.reset();
}

void CursorState::forget() {
  std::lock_guard<std::mutex> guard(lock_);
  following_ = false;
  position_.reset();
  hasImage_ = false;
  // The serial moves, so a reader holding the old serial sees a change and then finds no image.
  ++serial_;
}

void CursorState::setPosition(const Point& global) {
  std::lock_guard<std::mutex> guard(lock_);
  position_ = global;
}

void CursorState::setImage(const uint8_t* rgba, int width, int height, int hotX, int hotY, double pixelsPerPoint) {
  // The size check runs before the lock is taken. It bounds the copy below by rgba_'s size.
  if (width <= 0 || height <= 0 || width > kLargestCursor || height > kLargestCursor) return;
  std::lock_guard<std::mutex> guard(lock_);
  std::memcpy(rgba_.data(), rgba, static_cast<size_t>(width) * height * 4);
  width_ = width;
  height_ = height;
  hotX_ = hotX;
  hotY_ = hotY;
  // A scale that is not positive becomes 1, so image() never divides by zero.
  pixelsPerPoint_ = pixelsPerPoint > 0 ? pixelsPerPoint : 1;
  hasImage_ = true;
  ++serial_;
}

void CursorState::setHidden() {
  const uint8_t transparent[4] = {0, 0, 0, 0};
  setImage(transparent, 1, 1, 0, 0, 1);
}

bool CursorState::following() const {
  std::lock_guard<std::mutex> guard(lock_);
  return following_;
}

CursorState::Reading CursorState::position() const {
  std::lock_guard<std::mutex> guard(lock_);
  Reading reading;
  reading.primaryScreenHeight = primaryScreenHeight_;
  if (position_) {
    reading.located = true;
    // The y axis is flipped: top-left y 100 on a primary height of 1080 becomes 980.
    reading.location = Point{position_->x, primaryScreenHeight_ - position_->y};
  }
  return reading;
}

InputEventService::CursorQuery CursorState::image(std::optional<uint64_t> lastSerial) const {
  InputEventService::CursorQuery query;
  CursorImage image;
  // The copy's storage is made without the lock, so that the stream never
  // waits for an allocation; an image replaced meanwhile is read again.
  while (true) {
    size_t bytes = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      query.serial = serial_;
      // Without an image, the caller gets the current serial but no image and no unchanged flag.
      if (!hasImage_) return query;
      if (lastSerial && *lastSerial == serial_) {
        query.unchanged = true;
        return query;
      }
      bytes = static_cast<size_t>(width_) * height_ * 4;
    }
    // The copy's storage is allocated between the two locked sections.
    image.rgba.resize(bytes);
    std::lock_guard<std::mutex> guard(lock_);
    // If the image was replaced or forgotten while unlocked, the serial no longer matches, and the
    // loop takes the new size.
    if (!hasImage_ || serial_ != query.serial) continue;
    std::memcpy(image.rgba.data(), rgba_.data(), bytes);
    image.pixelWidth = width_;
    image.pixelHeight = height_;
    // Point sizes are the pixel sizes divided by the scale: a 64-pixel cursor at 2 pixels per
    // point is 32 points, with its hot spot halved likewise.
    image.hotX = hotX_ / pixelsPerPoint_;
    image.hotY = hotY_ / pixelsPerPoint_;
    image.width = width_ / pixelsPerPoint_;
    image.height = height_ / pixelsPerPoint_;
    query.image = std::move(image);
    return query;
  }
}

}  // namespace platform::wayland
