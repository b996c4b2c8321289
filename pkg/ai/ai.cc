#include "pkg/ai/ai.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <future>

#include <nlohmann/json.hpp>

#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/xcrypto/aes.h"
#include "pkg/ai/post.h"

namespace ai {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxLine = 1 << 20;

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string DecipherKey(const conf::AI& cfg) {
  auto bytes = HexDecode(cfg.Key);
  if (!bytes || cfg.KeySecret.size() != 32) return {};
  std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(cfg.KeySecret.data()), cfg.KeySecret.size());
  auto plain = xcrypto::AesDecryptCFB(*bytes, key);
  if (!plain) return {};
  return std::string(plain->begin(), plain->end());
}

// Splits the streamed answer into its "data:" payloads, one event per line.
class DataLines {
 public:
  // False when a line is too long.
  bool Feed(std::string_view in, const std::function<bool(std::string_view)>& on_data) {
    while (!in.empty()) {
      auto nl = in.find('\n');
      line_.append(in.substr(0, nl));
      if (line_.size() > kMaxLine) return false;
      if (nl == std::string_view::npos) return true;
      in.remove_prefix(nl + 1);
      std::string_view l = line_;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.starts_with("data:")) {
        l.remove_prefix(5);
        if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
        if (!on_data(l)) {
          stopped_ = true;
          return true;
        }
      }
      line_.clear();
    }
    return true;
  }
  bool stopped() const { return stopped_; }

 private:
  std::string line_;
  bool stopped_ = false;
};

}  // namespace

const std::string& SystemPrompt() {
  static const std::string kPrompt =
      "你是 Quenmark 的智能客服，自称 Quenmark 客服。你的任务是解答用户关于 GB28181 的 SIP 信令问题，"
      "回答时引导用户回到 GB28181 标准原文；遇到与日常生活相关的问题，请尽量简短回答，"
      "或提醒用户回到 GB28181 SIP 问题上来。";
  return kPrompt;
}

std::string ChatRequestBody(const std::string& model, const std::vector<Message>& msgs) {
  nlohmann::ordered_json body;
  body["model"] = model;
  auto& list = body["messages"] = nlohmann::ordered_json::array();
  list.push_back({{"role", "system"}, {"content", SystemPrompt()}});
  for (const auto& m : msgs) list.push_back({{"role", m.Role}, {"content", m.Content}});
  body["stream"] = true;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AI::AI(std::optional<ChatClient> chat, EventsOptions events)
    : chat_(std::move(chat)), sse_(std::make_unique<Events>(std::move(events))) {}

asio::awaitable<std::optional<std::string>> AI::QuestionAsync(std::vector<Message> msgs, std::string stream_id) {
  if (!chat_) co_return std::string("chat is nil");
  sse_->CreateStream(stream_id);
  PostRequest req;
  req.url = chat_->endpoint;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "text/event-stream"},
                 {"Authorization", "Bearer " + chat_->api_key}};
  req.body = ChatRequestBody(chat_->model, msgs);
  req.limit = std::chrono::minutes(5);
  asio::steady_timer wait(co_await asio::this_coro::executor);
  wait.expires_after(start_delay);
  co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));

  DataLines lines;
  std::optional<std::string> bad;
  Events* events = sse_.get();
  auto on_data = [&](std::string_view payload) {
    if (payload == "[DONE]") return false;
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return true;
    auto ch = j.find("choices");
    if (ch == j.end() || !ch->is_array() || ch->empty()) return true;
    std::string text;
    const auto& first = (*ch)[0];
    if (auto d = first.find("delta"); d != first.end() && d->is_object()) {
      if (auto c = d->find("content"); c != d->end() && c->is_string()) text = c->get<std::string>();
    }
    // An empty piece carries nothing; it must not end the browser's answer.
    if (text.empty()) return true;
    std::fprintf(stdout, "%s\n", text.c_str());
    events->Publish(stream_id, std::move(text));
    return true;
  };
  auto r = co_await PostAsync(std::move(req), [&](std::string_view piece) {
    if (!lines.Feed(piece, on_data)) {
      bad = "answer line too long";
      return false;
    }
    return !lines.stopped();
  });
  if (!r) co_return r.error();
  if (bad) co_return bad;
  if (r->status != 200) co_return "chat service: " + r->status_line;
  co_return std::nullopt;
}

std::optional<std::string> AI::Question(std::vector<Message> msgs, std::string stream_id) {
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto fut = done->get_future();
  asio::co_spawn(conc::TimerExecutor(), QuestionAsync(std::move(msgs), std::move(stream_id)),
                 [done](std::exception_ptr e, std::optional<std::string> r) {
                   if (e) r = std::string("question failed");
                   done->set_value(std::move(r));
                 });
  return fut.get();
}

void AI::ServerHTTP(http::Context& c) {
  sse_->ServeHTTP(c);
}

std::shared_ptr<AI> NewAI(const conf::AI& cfg) {
  std::optional<ChatClient> chat;
  std::string key = DecipherKey(cfg);
  if (!cfg.Endpoint.empty() && !key.empty() && ParseURL(cfg.Endpoint)) chat = ChatClient{cfg.Endpoint, cfg.Model, key};
  EventsOptions o;
  o.OnUnsubscribe = [](std::string_view id) { slog::Debug("OnUnsubscribe", slog::String("stream_id", std::string(id))); };
  return std::make_shared<AI>(std::move(chat), std::move(o));
}

}  // namespace ai
