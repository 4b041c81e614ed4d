/*
 * Decides whether a playback lacks sound or pictures by joining two sources: the header flags,
 * held in one process-wide atomic, and the packet counts and stamps the queues keep since their
 * last flush. Each question reads both afresh, so its answer can change as packets arrive.
 */
#include "media/stream_content.h"

#include <atomic>

#include "media/packet_queue.h"

namespace lanterna {

namespace {
std::atomic<uint8_t> gDeclared{kDeclaresBoth};

MediumIntake intakeOf(const PacketQueue& q) {
  MediumIntake in;
  in.packets = q.pushedSinceFlush();
  in.firstStamp = q.firstPushedStamp();
  in.newestStamp = q.newestPushedStamp();
  return in;
}
}  // namespace

bool mediumMissing(uint8_t declared, uint8_t otherFlag, const MediumIntake& present, const MediumIntake& other) {
  // A header that declares neither medium says nothing useful.
  if ((declared & kDeclaresBoth) != 0 && (declared & otherFlag) == 0) return true;
  // Video stamps running from 200 to 1200 with no audio packet span 1000 ms, so sound is missing.
  // A lone packet spans 0 and proves nothing yet.
  return other.packets == 0 && present.spanMs() >= kMissingMediumAfterMs;
}

// Null queues give an empty intake, which leaves the decision to the header alone.
MediumIntake videoIntake(MediaQueues* queues) { return queues ? intakeOf(queues->videoQueue) : MediumIntake{}; }
MediumIntake audioIntake(MediaQueues* queues) { return queues ? intakeOf(queues->audioQueue) : MediumIntake{}; }

uint8_t declaredMedia() { return gDeclared.load(); }
void setDeclaredMedia(uint8_t flags) { gDeclared.store(flags); }

bool playbackSoundMissing(MediaQueues* q) {
  return soundMissing(declaredMedia(), videoIntake(q), audioIntake(q));
}

bool playbackPicturesMissing(MediaQueues* q) {
  return picturesMissing(declaredMedia(), videoIntake(q), audioIntake(q));
}

}  // namespace lanterna
