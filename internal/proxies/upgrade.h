// The answer to a plain (absolute-form) request. The proxy reads only the
// first request of a client connection and then relays bytes, so a second
// request on it would reach this origin whatever host it names: the origin
// is asked to close after answering, and the client must hear so too, or it
// keeps the connection for its next request, which is lost when the origin
// closes (a browser then sends it again on a new connection, a round trip
// late). The guard watches the origin's bytes up to the final answer's head
// and marks that head "Connection: close".
//
// A request that asks the origin for a protocol upgrade (WebSocket, h2c)
// keeps its Connection header, so nothing but the answer tells whether the
// client connection turns into another protocol (101) or stays HTTP: a 101
// lets both directions flow on as raw bytes; any other answer is marked
// "Connection: close" and closes the client's direction for good.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::proxies {

class AnswerGuard {
 public:
  /// `upgradeAsked`: the request asked for a protocol upgrade. Without one a
  /// 101 is an answer like any other.
  explicit AnswerGuard(bool upgradeAsked) : upgradeAsked_(upgradeAsked) {}

  /// Longest answer head looked at; a longer one is passed on unread and
  /// counts as the final answer.
  static constexpr std::size_t kHeadLimit = 64 * 1024;

  enum class State {
    Waiting,   // no final answer yet
    Upgraded,  // 101 to an upgrade request: the new protocol flows both ways
    Answered,  // any other final answer, marked "Connection: close"
  };

  /// Takes bytes from the origin and appends to `out` what goes to the
  /// client: nothing while an answer head is incomplete, the head (marked
  /// "Connection: close" unless upgraded) and what follows once it is.
  /// Once the final answer is through, `data` is what goes: a caller may pass
  /// it on itself while state() is not Waiting.
  void FromOrigin(std::string_view data, std::string& out);

  State state() const { return state_; }
  bool UpgradeAsked() const { return upgradeAsked_; }
  /// Client bytes may go on to the origin: always for a request that asked
  /// no upgrade (the rest of a body the origin answered early), and for an
  /// upgrade request until it is declined.
  bool ClientMayWrite() const { return !upgradeAsked_ || state_ != State::Answered; }

 private:
  bool upgradeAsked_;
  State state_ = State::Waiting;
  std::string head_;  // an answer head not yet complete
};

/// `head` (a response head ending in an empty line) saying "Connection:
/// close": its first Connection field becomes that, in its place (unchanged
/// when it says so already), further Connection fields and Keep-Alive go;
/// without one, the field is added last.
std::string closeHead(std::string_view head);

}  // namespace ostrel::proxies
