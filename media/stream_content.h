#pragma once
// Whether a stream carries sound and pictures at all. Real streams come
// without one of them (a camera without a microphone, a radio channel), and
// a rule that waits for the missing medium would wait for good. The FLV
// header says what it carries; a stream that says nothing (the live
// container) or says wrongly is judged by what arrives.
#include <cstdint>

namespace lanterna {

// FLV header flag bits.
inline constexpr uint8_t kFlvHasVideo = 0x01;
inline constexpr uint8_t kFlvHasAudio = 0x04;
// What a stream is taken to carry before anything is known: both.
inline constexpr uint8_t kDeclaresBoth = kFlvHasVideo | kFlvHasAudio;

// Media time of one medium without a packet of the other after which the
// other is taken to be missing.
inline constexpr uint32_t kMissingMediumAfterMs = 1000;

// What one medium's queue has been given since it was last flushed.
struct MediumIntake {
  uint32_t packets = 0;
  uint32_t firstStamp = 0;
  uint32_t newestStamp = 0;
  uint32_t spanMs() const { return packets ? newestStamp - firstStamp : 0; }
};

// True when the other medium is missing: the header leaves it out, or a
// second of `present` came without one packet of `other`.
bool mediumMissing(uint8_t declared, uint8_t otherFlag, const MediumIntake& present, const MediumIntake& other);

inline bool soundMissing(uint8_t declared, const MediumIntake& video, const MediumIntake& audio) {
  return mediumMissing(declared, kFlvHasAudio, video, audio);
}
inline bool picturesMissing(uint8_t declared, const MediumIntake& video, const MediumIntake& audio) {
  return mediumMissing(declared, kFlvHasVideo, audio, video);
}

struct MediaQueues;
// The intakes of the playback's queues and the header of its stream, now.
MediumIntake videoIntake(MediaQueues* queues);
MediumIntake audioIntake(MediaQueues* queues);
// What the stream now being read declares (kDeclaresBoth for the live
// container, or before a header was read).
uint8_t declaredMedia();
void setDeclaredMedia(uint8_t flags);
// The two questions for the playback in force.
bool playbackSoundMissing(MediaQueues* queues);
bool playbackPicturesMissing(MediaQueues* queues);

}  // namespace lanterna
