#include "internal/web/api/multipart.h"

#include <cctype>

namespace api {
namespace {

constexpr std::size_t kMaxPartHead = 16 << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a parameter (name="x" or name=x) of a header value; nullopt when absent.
std::optional<std::string> Param(std::string_view value, std::string_view key) {
  while (!value.empty()) {
    auto semi = value.find(';');
    std::string_view item = Trim(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || Lower(Trim(item.substr(0, eq))) != key) continue;
    std::string_view v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (Lower(Trim(content_type.substr(0, semi))) != "multipart/form-data" || semi == std::string_view::npos) return std::nullopt;
  auto b = Param(content_type.substr(semi + 1), "boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

MultipartReader::MultipartReader(std::string boundary, Handlers h) : delim_("\r\n--" + boundary), h_(std::move(h)) {
  buf_ = "\r\n";  // the first delimiter may open the body without a line break before it
}

std::expected<void, std::string> MultipartReader::Feed(std::string_view in) {
  if (state_ == State::kDone) return {};
  buf_.append(in);
  bool progressed = true;
  while (progressed && state_ != State::kDone) {
    progressed = false;
    if (auto r = Step(progressed); !r) return r;
  }
  return {};
}

std::expected<void, std::string> MultipartReader::Step(bool& progressed) {
  switch (state_) {
    case State::kPreamble: {
      auto p = buf_.find(delim_);
      if (p == std::string::npos) {
        // Keep only what could still begin the delimiter.
        if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
        if (buf_.size() > kMaxPartHead) return std::unexpected("multipart: NextPart: EOF");
        return {};
      }
      buf_.erase(0, p + delim_.size());
      state_ = State::kAfterDelimiter;
      progressed = true;
      return {};
    }
    case State::kAfterDelimiter: {
      if (buf_.size() < 2) return {};
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::kDone;
        buf_.clear();
        progressed = true;
        return {};
      }
      // Transport padding, then the line break.
      auto nl = buf_.find("\r\n");
      if (nl == std::string::npos) {
        if (buf_.size() > 256) return std::unexpected("multipart: bad delimiter line");
        return {};
      }
      if (!Trim(std::string_view(buf_).substr(0, nl)).empty()) return std::unexpected("multipart: bad delimiter line");
      buf_.erase(0, nl + 2);
      state_ = State::kHeaders;
      progressed = true;
      return {};
    }
    case State::kHeaders: {
      auto end = buf_.find("\r\n\r\n");
      std::size_t skip = 4;
      if (buf_.starts_with("\r\n")) end = 0, skip = 2;  // a part without header fields
      if (end == std::string::npos) {
        if (buf_.size() > kMaxPartHead) return std::unexpected("multipart: part header too large");
        return {};
      }
      Part part;
      std::string_view head = std::string_view(buf_).substr(0, end);
      while (!head.empty()) {
        auto e = head.find("\r\n");
        std::string_view line = head.substr(0, e);
        head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (Lower(Trim(line.substr(0, colon))) != "content-disposition") continue;
        std::string_view v = line.substr(colon + 1);
        part.name = Param(v, "name").value_or("");
        part.filename = Param(v, "filename").value_or("");
      }
      buf_.erase(0, end + skip);
      state_ = State::kBody;
      if (h_.on_part) h_.on_part(part);
      progressed = true;
      return {};
    }
    case State::kBody: {
      auto p = buf_.find(delim_);
      std::size_t take = p == std::string::npos ? (buf_.size() > delim_.size() ? buf_.size() - delim_.size() : 0) : p;
      if (take > 0) {
        if (h_.on_data && !h_.on_data(std::string_view(buf_).substr(0, take))) return std::unexpected("stopped");
        buf_.erase(0, take);
        progressed = true;
      }
      if (p != std::string::npos) {
        buf_.erase(0, delim_.size());
        if (h_.on_part_end) h_.on_part_end();
        state_ = State::kAfterDelimiter;
        progressed = true;
      }
      return {};
    }
    case State::kDone:
      return {};
  }
  return {};
}

}  // namespace api
