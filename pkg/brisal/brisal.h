// The application's client of the in-process stream server: Run starts the stream server
// in an endless restart loop and never returns.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "internal/conf/conf.h"

namespace brisal {

// Starts the stream server with the shared record and blocks while it runs; an error (or
// a thrown failure) ends this run and the loop starts it again after its delay.
using StartFunc = std::function<std::expected<void, std::string>(conf::Bootstrap& bc)>;

// Replaces the start function. Until the stream server is linked in, the start parks the
// task for the life of the process (no restarts, no log lines).
void SetStart(StartFunc start);
// For tests: how long the loop waits before run n (11 s before the first restart).
void SetSleep(std::function<void(std::chrono::seconds)> sleep);

// Never returns; meant to run in a task of its own. Reads bc by reference.
[[noreturn]] void Run(conf::Bootstrap& bc);

// Restart delay after the n-th restart: 10 + n seconds, n going back to 0 past 1024.
std::chrono::seconds NextDelay();

}  // namespace brisal
