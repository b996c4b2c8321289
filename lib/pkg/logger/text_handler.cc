// Plain text lines: time, level, prefix, message and key=value attributes.
#include <cstdio>

#include "lib/pkg/logger/json_text.h"
#include "lib/pkg/logger/logger.h"

namespace logger {

namespace {

class StderrSink final : public Writer {
 public:
  // The whole line goes out in one fwrite, which locks the stream, so lines from several threads
  // do not mix.
  void Write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

std::string_view UpperLevel(slog::Level l) {
  static constexpr std::string_view kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  // The index needs LevelOf to lie between -1 and 2: -1 picks DEBUG and 2 picks ERROR.
  return kNames[LevelOf(l) + 1];
}

class TextHandler final : public slog::Handler {
 public:
  TextHandler(std::shared_ptr<Writer> w, TextOptions o) : w_(std::move(w)), o_(std::move(o)) {}

  bool Enabled(slog::Level l) const override { return l >= o_.level; }

  void Handle(const slog::Record& r) override {
    // The level is tested again because Logger::Emit can be called without asking Enabled.
    if (!w_ || r.level < o_.level) return;
    std::string line;
    line.reserve(64 + o_.prefix.size() + r.msg.size() + attrs_.size());
    line += FormatTS(o_.now ? o_.now() : r.time);
    line += ' ';
    line += UpperLevel(r.level);
    line += ' ';
    if (!o_.prefix.empty()) {
      line += '[';
      line += o_.prefix;
      line += "] ";
    }
    line += r.msg;
    line += attrs_;  // the logger's attributes before the entry's own
    AppendText(line, "", r.attrs);
    line += '\n';
    w_->Write(line);
  }

  std::shared_ptr<slog::Handler> WithAttrs(std::span<const slog::Attr> attrs) const override {
    // The copy is extended and the parent stays unchanged. Attributes are turned into text once
    // here, not per entry, and those added later follow the earlier ones.
    auto h = std::make_shared<TextHandler>(*this);
    AppendText(h->attrs_, "", attrs);
    return h;
  }

 private:
  std::shared_ptr<Writer> w_;
  TextOptions o_;
  std::string attrs_;  // the text of this logger's attributes
};

}  // namespace

void AppendText(std::string& out, std::string_view msg, std::span<const slog::Attr> attrs) {
  out += msg;
  for (const auto& a : attrs) {
    // The leading space belongs to each attribute, so stored text such as " module=gb" can follow
    // the message directly, and an empty msg adds nothing.
    out += ' ';
    out += a.key;
    out += '=';
    if (a.value.kind() == slog::Value::Kind::kString) out += a.value.str();
    else AppendJSONValue(out, a.value);
  }
}

std::shared_ptr<slog::Handler> NewTextLogger(std::shared_ptr<Writer> w, TextOptions o) {
  return std::make_shared<TextHandler>(std::move(w), std::move(o));
}

std::shared_ptr<Writer> StderrWriter() {
  // One sink is shared by all callers and made on the first call.
  static const auto w = std::make_shared<StderrSink>();
  return w;
}

}  // namespace logger
