// An engine's answer read by the loopback framing, fed in pieces whose sizes come from the input
// itself, and whole. A complete answer must not depend on where the reads cut it, and whatever
// body either reading handed over begins the other's; nothing may be handed over after the
// answer is complete or failed. (A malformed line of the head or of a chunk size may be noticed
// later when a cut falls inside it: the parser then waits for the line's end, so one reading
// may still wait where the other failed.)
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/loopback_stream.hpp"

namespace {

struct Outcome {
  orvanta::engine::LoopbackAnswer::Step step = orvanta::engine::LoopbackAnswer::Step::More;
  std::vector<long> heads;
  std::string body;
  long status = 0;
  int kind = -1;
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(std::string_view answer, std::size_t piece, bool closed) {
  using Step = orvanta::engine::LoopbackAnswer::Step;
  Outcome o;
  bool over = false;
  std::function<void(const orvanta::util::HttpHead&)> on_head = [&](const orvanta::util::HttpHead& h) {
    if (over) __builtin_trap();
    o.heads.push_back(h.status);
  };
  std::function<bool(std::string_view)> on_body = [&](std::string_view p) {
    if (over || p.empty()) __builtin_trap();
    o.body.append(p);
    return true;
  };
  orvanta::engine::LoopbackAnswer a(on_head, on_body);
  for (std::size_t at = 0; at < answer.size() && o.step == Step::More; at += piece)
    o.step = a.feed(answer.substr(at, piece));
  if (o.step == Step::More && closed) o.step = a.end();
  over = o.step != Step::More;
  if (o.step == Step::Done) o.status = a.head().status;
  if (o.step == Step::Failed) o.kind = static_cast<int>(a.error().kind);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const bool closed = data[1] & 1;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 2, size - 2);
  using Step = orvanta::engine::LoopbackAnswer::Step;
  const Outcome pieces = read_all(answer, piece, closed);
  const Outcome whole = read_all(answer, answer.empty() ? 1 : answer.size(), closed);
  if (pieces.step == Step::Done || whole.step == Step::Done) {
    if (!(pieces == whole)) __builtin_trap();
  }
  // Whatever was handed over, one reading's body begins the other's.
  const std::string& shorter = pieces.body.size() < whole.body.size() ? pieces.body : whole.body;
  const std::string& longer = pieces.body.size() < whole.body.size() ? whole.body : pieces.body;
  if (longer.compare(0, shorter.size(), shorter) != 0) __builtin_trap();
  // At most one final head, before any body byte came, and a complete answer has it.
  if (whole.heads.size() > 1) __builtin_trap();
  if (whole.step == orvanta::engine::LoopbackAnswer::Step::Done && whole.heads.size() != 1) __builtin_trap();
  return 0;
}
