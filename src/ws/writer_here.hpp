#pragma once
// The link's writers as ws::send sees them: a writer runs on the network loop, and a frame sent on
// that thread goes to it directly instead of through its queue (which would wake its task).
#include <functional>
#include <string>

#include "util/async.hpp"

namespace orvanta::ws {

// Hands `text` to the writer of `queue` when that writer runs on the calling thread and answers
// true; answers false, with `text` untouched, otherwise.
bool send_to_writer_here(const util::UnboundedQueue<std::string>* queue, std::string& text);
// Asks the writer of `queue`, when it runs on the calling thread, whether a stream must wait
// (Writer::hold_back): true when it keeps `resume` to call once the stream may go on.
bool hold_back_here(const util::UnboundedQueue<std::string>* queue, std::function<void()>& resume);

}  // namespace orvanta::ws
