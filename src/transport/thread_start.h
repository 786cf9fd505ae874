// Starting the transport's worker threads, with a switch that lets tests make the start fail.
//
// Both the exchange workers and the one-shot jobs promise that a failed thread start still ends in
// their completion; the switch is how the tests reach that path. Any thread.
#pragma once

#include <functional>
#include <thread>

namespace varnel {

// Starts `body` on a worker thread (termination signals and SIGPIPE blocked).
// Throws std::system_error when the thread cannot be made, or while the test switch is on.
std::thread StartTransportThread(std::function<void()> body);

void SetThreadStartFailsForTest(bool fails);

}  // namespace varnel
