// The client bytes of a tunnel that a new gateway connection must carry
// again. A new gateway connection reaches a new origin connection, and the
// protocol has no sequence numbers: a tunnel can start over on a new
// connection only while the origin has said nothing, by sending every client
// byte again. No I/O: the tunnel (AppConn) decides when bytes are held, sent
// and released.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::proxies {

class ReplayBuffer {
 public:
  /// Client bytes kept for sending again, until the first byte comes back; a
  /// tunnel that sent more cannot start over. Also the most client bytes
  /// held while no gateway connection is ready.
  static constexpr std::size_t kLimit = 256 * 1024;

  /// What Keep did with bytes sent on the current connection.
  enum class Kept {
    Yes,           // kept: they go again on a new connection
    LimitPassed,   // they took the tunnel past kLimit: it can no longer start over
    NotReplayable  // the tunnel could not start over already
  };

  /// `early`: client bytes read ahead of the request head, held for the
  /// first connection.
  explicit ReplayBuffer(std::string early = {});

  /// Holds client bytes read while no gateway connection is ready (not yet,
  /// or a reconnection runs); they go after the next connect request.
  void Hold(std::string_view bytes);
  /// Bytes held and not yet taken.
  const std::string& Held() const { return held_; }
  /// Whether kLimit bytes are held: the client is read again once they went.
  bool HoldFull() const { return held_.size() >= kLimit; }
  /// How many more bytes may be held.
  std::size_t HoldRoom() const { return HoldFull() ? 0 : kLimit - held_.size(); }
  /// Hands the held bytes over for sending; they are held no more. Keep them
  /// once they are sent on.
  std::string TakeHeld();

  /// Keeps bytes sent on the current connection for sending again on the next
  /// one. Past kLimit the tunnel can no longer start over: what was kept is
  /// released, and nothing is kept from then on.
  Kept Keep(std::string_view sent);
  /// Every client byte sent so far, while the tunnel can start over: a new
  /// connection's connect request carries them first.
  const std::string& Replay() const { return replay_; }
  /// Whether the tunnel can still start over on a new connection.
  bool Replayable() const { return replayable_; }
  /// The origin has answered: the tunnel can no longer start over, and the
  /// kept bytes are released.
  void Release();

 private:
  std::string held_;
  std::string replay_;
  bool replayable_ = true;
};

}  // namespace ostrel::proxies
