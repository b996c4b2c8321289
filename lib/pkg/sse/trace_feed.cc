#include "lib/pkg/sse/trace_feed.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "lib/pkg/conc/blocking_ticker.h"

namespace sse {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IContains(std::string_view s, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= s.size(); ++i)
    if (IEquals(s.substr(i, part.size()), part)) return true;
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kBlank = "<redacted>";

// "sip:user:secret@host" keeps "sip:user:" and the host.
void RedactURIPasswords(std::string& s) {
  for (std::size_t at = 0; (at = s.find("sip", at)) != std::string::npos; at += 3) {
    std::size_t p = at + 3;
    if (p < s.size() && Lower(s[p]) == 's') ++p;
    if (p >= s.size() || s[p] != ':') continue;
    std::size_t user = p + 1, colon = std::string::npos, end = user;
    for (; end < s.size(); ++end) {
      char c = s[end];
      if (c == '@' || c == '>' || c == ';' || c == ' ' || c == '\r' || c == '\n' || c == '"' || c == ',') break;
      if (c == ':' && colon == std::string::npos) colon = end;
    }
    if (end >= s.size() || s[end] != '@' || colon == std::string::npos) continue;
    s.replace(colon + 1, end - colon - 1, kBlank);
  }
}

// <Password>x</Password>, <passwd>x</passwd>: the content goes.
void RedactXMLPasswords(std::string& s) {
  for (std::size_t at = 0; (at = s.find('<', at)) != std::string::npos; ++at) {
    std::size_t close = s.find('>', at);
    if (close == std::string::npos) return;
    std::string_view tag(s.data() + at + 1, close - at - 1);
    if (tag.empty() || tag.front() == '/' || tag.back() == '/' || tag.front() == '?' || tag.front() == '!') continue;
    std::string_view name = tag.substr(0, tag.find_first_of(" \t"));
    if (!IContains(name, "passw") && !IContains(name, "pwd")) continue;
    std::string end = "</" + std::string(name);
    std::size_t stop = s.find(end, close + 1);
    if (stop == std::string::npos) continue;
    s.replace(close + 1, stop - close - 1, kBlank);
  }
}

}  // namespace

std::string RedactSipText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool head = true;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.empty()) head = false;
    std::size_t colon = bare.find(':');
    if (head && colon != std::string_view::npos) {
      std::string_view name = Trim(bare.substr(0, colon));
      if (IEquals(name, "Authorization") || IEquals(name, "Proxy-Authorization")) {
        out.append(bare.substr(0, colon + 1));
        out += ' ';
        out += kBlank;
        out.append(line.substr(bare.size()));
        continue;
      }
    }
    out.append(line);
  }
  RedactURIPasswords(out);
  RedactXMLPasswords(out);
  return out;
}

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
    nlohmann::json j = {{"content", RedactSipText(*text)}, {"time", TraceTime(std::chrono::system_clock::now())}};
    events_->Publish(stream_, {std::to_string(id), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), ""});
  }
}

}  // namespace sse
