/*
 * Builds the object for one playing stream, picks the source its bytes come from and publishes it
 * as the playback in force. One mutex guards that shared pointer and the transport factory;
 * readers copy the pointer under it and then work on their copy without the lock. A separate
 * atomic counter tells a thread whether the playback it started with has been superseded.
 */
#include "playback/playback.h"

#include <cstring>
#include <mutex>

#include "core/diagnostics.h"
#include "core/stream_mode.h"
#include "net/http_stream.h"
#include "net/stream_link.h"
#include "playback/file_transport.h"
#include "platform/thread.h"
#include "playback/stream_reader.h"

namespace lanterna {

// The comparison covers the terminator, so "vod" matches but "vod2" does not.
Playback::Playback(uint32_t generationNow, const char* modeText, MediaQueues* queuesInUse, Event* runEventInUse)
    : generation(generationNow),
      vod(std::strncmp(modeText, "vod", sizeof mode) == 0),
      flive(std::strncmp(modeText, "flive", sizeof mode) == 0),
      live(std::strncmp(modeText, "live", sizeof mode) == 0),
      queues(queuesInUse),
      runEvent(runEventInUse) {
  // Copies at most 6 characters into the zeroed array, so the terminator stays.
  std::memcpy(mode, modeText, strnlen(modeText, sizeof mode - 1));
}

// Defined here because the unique_ptr members need StreamReader and Thread as complete types.
Playback::~Playback() = default;

bool Playback::current(uint32_t seen) const { return generationCurrent(seen) && generation.load() == seen; }

void Playback::setTransport(std::unique_ptr<StreamTransport> transport) {
  stream_ = std::make_unique<StreamReader>(*this, std::move(transport));
}

namespace {

std::mutex gCurrentLock;
std::shared_ptr<Playback> gCurrent;
TransportFactory gTransportFactory;  // under gCurrentLock

}  // namespace

std::shared_ptr<Playback> currentPlayback() {
  std::lock_guard<std::mutex> lock(gCurrentLock);
  return gCurrent;
}

std::shared_ptr<Playback> beginPlayback(uint32_t generation, const PlaybackSupply& supply) {
  auto playback = std::make_shared<Playback>(generation, supply.mode ? supply.mode : "", supply.queues,
                                             supply.runEvent);
  std::lock_guard<std::mutex> lock(gCurrentLock);
  if (gTransportFactory) {
    // Runs with gCurrentLock held, so a factory that calls currentPlayback() would deadlock.
    playback->setTransport(gTransportFactory(*playback));
  } else if (const std::string path = localFilePath(streamLink().url); !path.empty()) {
    playback->setTransport(fileTransport(path));  // a file on this machine: no server, no socket
  } else if (HttpStream* s = httpStream()) {
    playback->setTransport(socketTransport(*s, playback->live));
  } else {
    // Even without a source a reader is made, so stream() has an object to refer to.
    playback->setTransport(nullptr);
  }
  // A stale start returns before the assignment and leaves gCurrent as it was.
  if (!generationCurrent(generation)) return nullptr;
  gCurrent = playback;
  return playback;
}

void setTransportFactory(TransportFactory factory) {
  std::lock_guard<std::mutex> lock(gCurrentLock);
  gTransportFactory = std::move(factory);
}

std::shared_ptr<Playback> takeCurrentPlayback() {
  std::lock_guard<std::mutex> lock(gCurrentLock);
  // Moving empties gCurrent, so the caller's later release runs outside the lock.
  return std::move(gCurrent);
}

// Each field is loaded separately, so the values may stem from slightly different moments.
PlaybackStatus currentPlaybackStatus() {
  PlaybackStatus s;
  const std::shared_ptr<Playback> pb = currentPlayback();
  if (!pb) return s;
  s.playbackOpen = pb->playbackOpen.load();
  s.playing = pb->playing.load();
  s.buffering = pb->buffering.load();
  s.bufferPercent = pb->bufferPercent.load();
  s.targetPercent = pb->targetPercent.load();
  s.playState = pb->playState.load();
  s.seek = pb->seek.load();
  return s;
}

int64_t currentBodyBytes() {
  const std::shared_ptr<Playback> pb = currentPlayback();
  return pb ? pb->stats.bodyBytes.load() : 0;
}

int32_t currentDurationSeconds() {
  const std::shared_ptr<Playback> pb = currentPlayback();
  return pb ? pb->properties.durationSeconds.load() : 0;
}

namespace {

std::atomic<uint32_t> gGeneration{0};

}  // namespace

uint32_t playbackGeneration() { return gGeneration.load(); }
bool generationCurrent(uint32_t generation) { return gGeneration.load() == generation; }
const std::atomic<uint32_t>& playbackGenerationCounter() { return gGeneration; }

uint32_t advancePlaybackGeneration() {
  // A failure text printed for the old playback may be printed again for the next.
  newDiagnosticRound();
  // fetch_add yields the old value: from 4 it stores 5 and returns 5.
  return gGeneration.fetch_add(1) + 1;
}

}  // namespace lanterna
