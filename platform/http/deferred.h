// An answer that a handler gives after it returned (it waits on a timer, or for work on
// another loop): the connection waits for it without holding a handler thread.
//
//   auto later = http::DeferAnswer(c.Writer());
//   if (later) { /* on a timer: */ later->writer->WriteHeader(201); ...; later->finish(); return; }
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace http {

class ResponseWriter;

struct DeferredAnswer {
  // Where the answer is written, from any one thread at a time, until finish.
  std::shared_ptr<ResponseWriter> writer;
  // Sends what was written; once, from any thread. Nothing goes out before it.
  std::function<void()> finish;
};

// None where the request cannot wait so (its handler runs on the connection's loop); the
// handler then answers before it returns. The context and the request must not be used after
// the handler returned; the writer middleware wrapped is passed by, so the middleware sees no
// status of a deferred answer.
std::optional<DeferredAnswer> DeferAnswer(ResponseWriter& w);

}  // namespace http
