// The AI help desk: a question goes to the configured chat-completion service, and its
// streamed answer is published piece by piece on an event stream of the desk's own server,
// which browsers follow at /chat/events.
//
//   auto desk = ai::NewAI(bc.AI);
//   co_spawn(ex, desk->QuestionAsync(msgs, id), handler);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/conf/conf.h"
#include "pkg/ai/events.h"
#include "platform/http/context.h"

namespace ai {

struct Message {
  std::string Role;
  std::string Content;
};

// The chat service as the desk reaches it.
struct ChatClient {
  std::string endpoint;
  std::string model;
  std::string api_key;
};

class AI {
 public:
  AI(std::optional<ChatClient> chat, EventsOptions events);

  // Asks the model and publishes the answer on the stream id; the error text on failure.
  boost::asio::awaitable<std::optional<std::string>> QuestionAsync(std::vector<Message> msgs, std::string stream_id);
  // The same, blocking the calling thread (never an event loop).
  std::optional<std::string> Question(std::vector<Message> msgs, std::string stream_id);
  void ServerHTTP(http::Context& c);

  Events& events() { return *sse_; }
  // The wait before the request, so the browser can subscribe first.
  std::chrono::milliseconds start_delay{500};

 private:
  std::optional<ChatClient> chat_;
  std::unique_ptr<Events> sse_;
};

// Deciphers the configured key (AesDecryptCFB of the hex text with the 32-byte secret); a
// failure gives an empty key. No endpoint or no key: the desk has no chat client.
std::shared_ptr<AI> NewAI(const conf::AI& cfg);
// The request body sent to the chat service.
std::string ChatRequestBody(const std::string& model, const std::vector<Message>& msgs);
// The system prompt that starts every conversation.
const std::string& SystemPrompt();

}  // namespace ai
