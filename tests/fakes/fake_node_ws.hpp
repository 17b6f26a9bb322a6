#pragma once
// The platform's node WebSocket ("/ws/node") as a test double, served by an HttpServer through
// a takeover route. It speaks RFC 6455 itself (so it can send anything, garbage included) and
// records every inbound frame byte for byte.
//
//   testing::FakeNodeWs ws(platform.http());
//   ws.set_responder([](const testing::WsFrame& f) { ... return std::vector<testing::WsOut>{...}; });
//   ws.send(testing::WsOut::text(R"({"type":"node_evicted","code":"PROBE_FAILED"})"));
//   ws.wait_for_frames(2);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace orvanta::testing {

// One frame the client sent.
struct WsFrame {
  std::size_t connection = 0;  // which upgrade it came on (from 0)
  enum class Op { Text, Binary, Close, Ping, Pong, Continuation } op = Op::Text;
  std::string payload;                    // unmasked payload (for Close: after the code)
  std::optional<std::uint16_t> close_code;  // Close only
  bool fin = true;     // the final frame of its message
  bool masked = true;  // with a mask key, as a client's frames must be
};

// One frame the server sends.
struct WsOut {
  std::uint8_t opcode = 1;
  std::string payload;
  bool end_connection = false;  // after this frame the server drops the TCP connection
  bool reset = false;           // ... and aborts it (RST) instead of closing it (FIN)
  static WsOut text(std::string s) { return {1, std::move(s)}; }
  static WsOut binary(std::string s) { return {2, std::move(s)}; }
  static WsOut ping(std::string s = {}) { return {9, std::move(s)}; }
  // Close with a code and reason, or without any payload.
  static WsOut close(std::optional<std::uint16_t> code, std::string reason = {});
  // Drop the TCP connection without a Close frame.
  static WsOut drop() { return {0, {}, true}; }
  // Abort the TCP connection (a reset, no FIN) without a Close frame.
  static WsOut abort() { return {0, {}, true, true}; }
};

class FakeNodeWs {
 public:
  enum class Mode { Accept, Refuse, Silent };
  explicit FakeNodeWs(HttpServer& server, std::string path = "/ws/node");
  ~FakeNodeWs();

  // Accept (default), refuse every upgrade with `status`, or read the upgrade and never answer.
  void set_mode(Mode m, int refuse_status = 401);
  // Called for every inbound frame (on the connection's thread); its frames are sent in order.
  void set_responder(std::function<std::vector<WsOut>(const WsFrame&)> r);
  // Queues a frame on the newest live connection (false when none is live).
  bool send(WsOut out);
  // While paused, no connection reads from its socket (a slow platform: the client's socket
  // buffers fill up); frames already read are still recorded and answered. With nothing queued
  // by send(), a paused platform neither reads nor writes, yet keeps the socket open.
  void pause_reading(bool paused);
  // A platform that takes a trickle: while not zero, each connection reads at most this many
  // bytes, then the next read waits for a tick of some 10 ms. Zero: reads as it comes.
  void read_slowly(std::size_t bytes_per_tick);
  // A platform that delays its ACKs (as Linux does once a connection looks interactive): every
  // connection acknowledges what it received only when its delayed-ACK timer fires, some 40 ms on.
  // Takes effect from the next read.
  void delay_acks(bool on);
  // The client's port of each accepted upgrade, in order.
  std::vector<std::uint16_t> client_ports() const;
  // Frames queued by send() or a responder whose write failed part-way (the client went away
  // while it was on the wire), and a wait for the n-th of them.
  std::size_t failed_writes() const;
  bool wait_for_failed_writes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Frames queued by send() or a responder that no connection has written yet.
  std::size_t unsent() const;

  std::vector<WsFrame> frames() const;
  std::vector<WsFrame> frames_from(std::size_t first) const;  // the first-th frame on
  std::vector<std::string> texts() const;  // text payloads, in order
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until some inbound frame satisfies pred.
  bool wait_for(const std::function<bool(const WsFrame&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::size_t upgrades() const;  // accepted upgrades
  bool wait_for_upgrades(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::size_t live_connections() const;
  // The "token" query parameter of every upgrade request, accepted or not.
  std::vector<std::string> tokens() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace orvanta::testing
