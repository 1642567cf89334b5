#pragma once

namespace tandrel {

// True when Qt Multimedia can play a sound here without taking the process down: there is an
// audio output, and (on Linux, where Qt plays through GStreamer) the GStreamer elements that
// its player and audio output are built from are installed. Without them Qt Multimedia crashes
// instead of failing, so the caller stays silent.
__attribute__((visibility("default"))) bool audio_playback_available();

} // namespace tandrel
