/*
 * Keeps two separate buffers: bytes waiting for a connection, and bytes already sent that a new
 * connection must repeat. Once replay ends, by a reply or by the limit, it never resumes, but
 * holding still works.
 */
#include "internal/proxies/replay_buffer.h"

#include <utility>

namespace ostrel::proxies {

ReplayBuffer::ReplayBuffer(std::string early) : held_(std::move(early)) {}

void ReplayBuffer::Hold(std::string_view bytes) { held_.append(bytes); }

std::string ReplayBuffer::TakeHeld() { return std::exchange(held_, {}); }

ReplayBuffer::Kept ReplayBuffer::Keep(std::string_view sent) {
  if (!replayable_) return Kept::NotReplayable;
  // The piece that passes the limit is not kept either: kLimit bytes plus 1 drops everything, plus
  // 0 still fits.
  if (replay_.size() + sent.size() > kLimit) {
    Release();
    return Kept::LimitPassed;
  }
  replay_.append(sent);
  return Kept::Yes;
}

void ReplayBuffer::Release() {
  if (!replayable_) return;
  replayable_ = false;
  // Let the memory go: a tunnel may last for hours.
  std::string().swap(replay_);
}

}  // namespace ostrel::proxies
