#include "lib/pkg/sse/trace_feed.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/pkg/conc/blocking_ticker.h"

namespace sse {

std::string TraceTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

std::shared_ptr<TraceFeed> TraceFeed::Start(std::shared_ptr<conc::Chan<std::string>> texts,
                                            std::shared_ptr<Server> events, std::string stream) {
  std::shared_ptr<TraceFeed> f(new TraceFeed());
  f->texts_ = std::move(texts);
  f->events_ = std::move(events);
  f->stream_ = std::move(stream);
  f->events_->CreateStream(f->stream_);
  std::weak_ptr<TraceFeed> weak = f;
  f->ticker_ = conc::BlockingTicker::Start(kEvery, [weak] {
    if (auto self = weak.lock()) self->DrainOnce();
  });
  return f;
}

TraceFeed::~TraceFeed() { Stop(); }

void TraceFeed::Stop() {
  if (ticker_) ticker_->Stop();
}

void TraceFeed::DrainOnce() {
  while (auto text = texts_->TryRecv()) {
    uint64_t id = ++count_;
    nlohmann::json j = {{"content", *text}, {"time", TraceTime(std::chrono::system_clock::now())}};
    events_->Publish(stream_, {std::to_string(id), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), ""});
  }
}

}  // namespace sse
