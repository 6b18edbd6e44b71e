// The answer to a request that asks the origin for a protocol upgrade
// (WebSocket, h2c). Such a request keeps its Connection header, so nothing
// but the answer tells whether the client connection turns into another
// protocol (101) or stays HTTP, where a second request on it would reach this
// origin whatever host it names. The guard watches the origin's bytes up to
// the final answer's head: a 101 lets both directions flow on as raw bytes;
// any other answer is marked "Connection: close" for the client and closes
// the client's direction for good.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::proxies {

class UpgradeGuard {
 public:
  /// Longest answer head looked at; a longer one is passed on unread and
  /// counts as declined.
  static constexpr std::size_t kHeadLimit = 64 * 1024;

  enum class State {
    Waiting,   // no final answer yet: the request (and its body) may still flow
    Upgraded,  // 101: the connection carries the new protocol both ways
    Declined,  // any other final answer: the client may send nothing more
  };

  /// Takes bytes from the origin and appends to `out` what goes to the
  /// client: nothing while an answer head is incomplete, the head (marked
  /// "Connection: close" when declined) and what follows once it is.
  void FromOrigin(std::string_view data, std::string& out);

  State state() const { return state_; }
  /// Client bytes may go on to the origin.
  bool ClientMayWrite() const { return state_ != State::Declined; }

 private:
  State state_ = State::Waiting;
  std::string head_;  // an answer head not yet complete
};

/// `head` (a response head ending in an empty line) with its Connection and
/// Keep-Alive fields replaced by "Connection: close".
std::string closeHead(std::string_view head);

}  // namespace ostrel::proxies
