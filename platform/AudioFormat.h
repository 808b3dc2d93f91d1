// The one audio format of a recording: both audio sources are captured, and
// both audio files encoded, as 48 kHz stereo.
#pragma once

#include <cstddef>

namespace platform {

inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 2;

// Captured audio buffers a media writer queues while its encoding thread is
// behind. An audio capture lends out more than this at once, so that a buffer
// the writer can no longer take still reaches the recorder, which counts it
// as dropped: a capture that ran out of buffers first would lose sound that
// nobody counted.
inline constexpr size_t kAudioBuffersQueuedByWriter = 256;

}  // namespace platform
