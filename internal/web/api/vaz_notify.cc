#include "internal/web/api/vaz_notify.h"

#include "lib/pkg/web/access.h"

#include <boost/asio/ip/address.hpp>

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/core/media/capability.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/token.h"

// The notifications come as POST bodies only; the query binding of a GET never sees a session.
template <>
struct web::form::FormCodec<brisal::StatSession> {
  static std::optional<std::string> Parse(std::string_view, brisal::StatSession&) {
    return std::string("a session has no query form");
  }
};

namespace api {

namespace {

using Reply = std::expected<nlohmann::json, web::Error>;

Reply Msg(std::string_view text) { return nlohmann::json{{"msg", text}}; }

// Parses an address as the connection gives it; a v4-mapped one as its v4 form.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Splits at the first '_'; nullopt without one.
std::optional<std::pair<std::string, std::string>> SplitStreamName(const std::string& name) {
  auto cut = name.find('_');
  if (cut == std::string::npos) return std::nullopt;
  return std::pair{name.substr(0, cut), name.substr(cut + 1)};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1, lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return std::unexpected("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

std::string_view PortOf(std::string_view addr) {
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : addr.substr(colon + 1);
}

bool SameIP(std::string_view a, std::string_view b) {
  auto x = ParseIP(a), y = ParseIP(b);
  return x && y && *x == *y;
}

// The configured entry of the stream server that sent a notification: by its id, by its
// reported control address, else by the port alone (its own LanIP may be empty or another
// one), preferring among several the entry at the sender's address.
const conf::VAZ* ReportingServer(const lookupd::Servers& servers, const std::string& id, std::string_view reported,
                                 std::string_view sender) {
  if (!id.empty())
    for (const auto& v : servers)
      if (v->ServerID == id) return v.get();
  for (const auto& v : servers)
    if (v->GetLocalVAZAddr() == reported) return v.get();
  const conf::VAZ* found = nullptr;
  std::string_view port = PortOf(reported);
  for (const auto& v : servers) {
    if (port.empty() || v->HTTP() != port) continue;
    if (SameIP(v->LanIP, sender)) return v.get();
    if (!found) found = v.get();
  }
  return found;
}

// Logs once per pair (and for a bounded number of pairs) that a stream server reports another
// control address than its entry configures.
void LogAddressDiffers(const std::string& reported, const std::string& configured) {
  static std::mutex mu;
  static std::set<std::pair<std::string, std::string>> seen;
  {
    std::lock_guard lk(mu);
    if (seen.size() >= 64 || !seen.emplace(reported, configured).second) return;
  }
  slog::Warn("流媒体上报地址与配置不同，使用配置地址", slog::String("reported", reported),
             slog::String("configured", configured));
}

class Handlers {
 public:
  explicit Handlers(NotifyDeps d) : d_(std::move(d)) {
    if (!d_.recordNotify) d_.recordNotify = brisal::RecordNotify;
    if (!d_.subscriptionNotify) d_.subscriptionNotify = brisal::SubscriptionNotify;
  }

  // Where calls back to the stream server that reported go: its configured control address.
  std::string callbackAddr(const std::string& id, const std::string& reported, std::string_view sender) const {
    if (!d_.servers) return reported;
    auto list = d_.servers.Snapshot();
    const conf::VAZ* v = ReportingServer(*list, id, reported, sender);
    if (!v) return reported;
    std::string addr = v->GetLocalVAZAddr();
    if (addr != reported) LogAddressDiffers(reported, addr);
    return addr;
  }

  Reply handlerVAZNotify(http::Context& c, UpdateSingleInput* in) const {
    const NotifyStatGroup& st = in->Stat;
    // Every stream reports every few seconds: the debug texts are made only when they are written.
    const bool debug = slog::Default().Enabled(slog::Level::kDebug);
    if (debug) {
      // Made at about its size (the report lists every player; each row decoded here has two
      // keys more than the stream server writes), not grown by copies.
      std::string text;
      text.reserve(c.Body().size() + c.Body().size() / 4 + 64);
      jsonx::Encode(text, *in);
      slog::Debug("收到流媒体保活信息", slog::String("StreamName", st.StreamName), slog::Json("input", std::move(text)));
    }
    const std::string protocol = StreamProtocol(st.StreamName);
    media::UpdateStreamKeepaliveInput k;
    k.StreamName = st.StreamName;
    k.SubCount = static_cast<int64_t>(st.Subs.size());
    k.ServerAddr = in->ServerAddr;
    k.IdleStartAt = st.IdleStartAt;
    // An ONVIF stream is pulled by the stream server, so the pull session tells its state.
    const brisal::StatSession& session = protocol == "ONVIF" ? st.Pull : st.Pub;
    k.LastUpdatedAt = session.LastUpdateAt;
    k.PubProtocol = session.Protocol;
    // Without recording plans no channel should record: a stream that does not record agrees
    // with any channel, so its report needs no channel look-up.
    auto parts = SplitStreamName(st.StreamName);
    std::optional<std::string> channel;
    if (parts && (d_.isRecording || st.RecordPlanEnabled) && d_.channelIDByBID)
      channel = d_.channelIDByBID(parts->first, parts->second);
    const bool record = channel && d_.isRecording ? d_.isRecording(*channel) : false;
    // A channel that records is not idle, also in the report that switches its recording on:
    // the idle start it still carries would have the keep-alive stop the stream at once.
    if (record) k.IdleStartAt = 0;
    if (debug)
      slog::Debug("构建保活信息完成，开始调用cms保活",
                slog::Json("input", nlohmann::json{{"StreamName", k.StreamName},
                                                   {"SubCount", k.SubCount},
                                                   {"LastUpdatedAt", k.LastUpdatedAt},
                                                   {"ServerAddr", k.ServerAddr},
                                                   {"PubProtocol", k.PubProtocol},
                                                   {"IdleStartAt", k.IdleStartAt}}
                                        .dump()));
    if (media::Liver* live = d_.liver ? d_.liver(protocol) : nullptr) live->UpdateStreamKeepalive(k);

    slog::Debug("开始录像保活逻辑");
    if (!channel) return Msg("OK");
    if (record != st.RecordPlanEnabled) {
      slog::Debug("执行录像回调", slog::String("ServerAddr", in->ServerAddr), slog::String("StreamName", st.StreamName),
                  slog::Bool("isRecord", record));
      callbackVAZRecord(callbackAddr(in->ServerID, in->ServerAddr, c.RemoteIP()), st.StreamName, record);
    }
    return Msg("OK");
  }

  Reply fenwoSubscriptionNotify(http::Context& c, FenwoSubscriptionNotifyInput* in) const {
    if (!d_.conf->Server.EnabledPullStreamAuth) return Msg("ok");
    auto token = StrictQueryValue(in->URLParam, "token");
    if (!token) return std::unexpected(web::ErrBadRequest.Msg("参数有误"));
    std::string tips;
    bool valid = false;
    const std::string& secret = d_.conf->Server.VazSecret;
    if (secret.empty()) {
      // An empty key would let anyone sign a token.
      tips = "no play token secret configured";
    } else if (auto claims = web::ParseToken(token->value_or(""), secret); !claims) {
      tips = claims.error();
    } else {
      valid = claims->Username == in->StreamName;
    }
    if (valid) {
      auto parts = SplitStreamName(in->StreamName);
      if (parts && parts->first.size() == 20) {
        auto channel = d_.channelIDByBID ? d_.channelIDByBID(parts->first, parts->second) : std::nullopt;
        if (channel && d_.play) d_.play(NotifyPlay{.ChannelID = *channel});
      } else {
        slog::Debug("可能是录像流，或 streamName 不标准", slog::String("streamName", in->StreamName));
      }
      return Msg("ok");
    }
    slog::Error("无权访问流", slog::String("streamName", in->StreamName), slog::String("clientIP", in->RemotetAddr),
                slog::String("tips", tips));
    if (auto kick = d_.subscriptionNotify(callbackAddr(in->ServerID, in->ServerAddr, c.RemoteIP()), in->StreamName,
                                          in->SessionID);
        !kick) {
      slog::Error("fenwoSubscriptionNotify", slog::Err(kick.error()));
      return Msg("401");
    }
    return Msg("ok");
  }

  void callbackVAZRecord(const std::string& addr, const std::string& stream, bool record) const {
    if (auto r = d_.recordNotify(addr, stream, record); !r) slog::Error("callbackVAZRecord", slog::Err(r.error()));
  }

  const conf::Bootstrap& conf() const { return *d_.conf; }
  const lookupd::Core& servers() const { return d_.servers; }

 private:
  NotifyDeps d_;
};

}  // namespace

std::string StreamProtocol(std::string_view name) {
  if (name.size() <= 1) return "U";
  switch (name[0]) {
    case 'P': return "PULL";
    case 'R': return "PUSH";
    case 'U': return "UNKNOW";
    case 'D': return "DAHUA";
    case 'H': return "HIKSDK";
    case 'O': return "ONVIF";
    default: return name.size() == 20 || name.size() == 41 ? "GB28181" : "UNKNOW";
  }
}

bool NotifySenderAllowed(std::string_view remoteIP, const lookupd::Servers& servers) {
  auto from = ParseIP(remoteIP);
  if (!from) return false;
  if (from->is_loopback()) return true;
  for (const auto& v : servers) {
    if (!v || v->LanIP.empty()) continue;
    if (auto lan = ParseIP(v->LanIP); lan && *lan == *from) return true;
  }
  return false;
}

bool NotifySenderAllowed(std::string_view remoteIP, const lookupd::Core& servers) {
  static const lookupd::Servers kNone;
  return NotifySenderAllowed(remoteIP, servers ? *servers.Snapshot() : kNone);
}

std::expected<std::optional<std::string>, std::string> StrictQueryValue(std::string_view raw, std::string_view key) {
  std::optional<std::string> found;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return std::unexpected("invalid semicolon separator in query");
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    if (!k) return std::unexpected(k.error());
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!v) return std::unexpected(v.error());
    if (!found && *k == key) found = std::move(*v);
  }
  return found;
}

namespace {

// The periodic report lists every player of its stream. Parsed whole, a report of a thousand
// players stands as a tree of over a megabyte for a moment every few seconds; this reader
// decodes each player's row as soon as it is parsed and keeps a null in the tree in its
// place. Anything it does not take (a broken body, a row of the wrong shape, a record or a
// list named twice) is left to the ordinary binding, which answers as before.
class LeanReportReader {
  using J = nlohmann::json;

 public:
  explicit LeanReportReader(J& root) : main_(root, true) {}

  bool null() {
    if (row_) return row_->null();
    if (inRows()) rows_.emplace_back();  // a null row decodes to an empty one
    return main_.null();
  }
  bool boolean(bool v) { return row_ ? row_->boolean(v) : !inRows() && main_.boolean(v); }
  bool number_integer(J::number_integer_t v) { return row_ ? row_->number_integer(v) : !inRows() && main_.number_integer(v); }
  bool number_unsigned(J::number_unsigned_t v) {
    return row_ ? row_->number_unsigned(v) : !inRows() && main_.number_unsigned(v);
  }
  bool number_float(J::number_float_t v, const J::string_t& s) {
    return row_ ? row_->number_float(v, s) : !inRows() && main_.number_float(v, s);
  }
  bool string(J::string_t& v) { return row_ ? row_->string(v) : !inRows() && main_.string(v); }
  bool binary(J::binary_t& v) { return row_ ? row_->binary(v) : !inRows() && main_.binary(v); }
  bool key(J::string_t& v) {
    if (row_) return row_->key(v);
    if (frames_.size() == 1 && jsonx::detail::EqualFold(v, "stat") && ++statKeys_ > 1) return false;
    if (frames_.size() == 2 && inStat() && jsonx::detail::EqualFold(v, "subs") && ++subsKeys_ > 1) return false;
    key_ = v;
    return main_.key(v);
  }
  bool start_object(std::size_t n) {
    if (row_) return ++rowDepth_, row_->start_object(n);
    if (inRows()) {
      rowValue_ = J();
      row_.emplace(rowValue_, true);
      rowDepth_ = 1;
      return row_->start_object(n);
    }
    open(true);
    return main_.start_object(n);
  }
  bool end_object() {
    if (!row_) {
      frames_.pop_back();
      return main_.end_object();
    }
    if (!row_->end_object()) return false;
    if (--rowDepth_ > 0) return true;
    row_.reset();
    jsonx::DecodeState st(0);
    jsonx::Decode(rowValue_, rows_.emplace_back(), st);
    rowValue_ = J();
    return !st.Err() && main_.null();
  }
  bool start_array(std::size_t n) {
    if (row_) return ++rowDepth_, row_->start_array(n);
    if (inRows()) return false;  // a row that is no record
    open(false);
    if (inRows()) rowsSeen_ = true;
    return main_.start_array(n);
  }
  bool end_array() {
    if (row_) return --rowDepth_, row_->end_array();
    frames_.pop_back();
    return main_.end_array();
  }
  template <class E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }

  // The rows, when the report had its list of them.
  std::optional<std::vector<brisal::StatSub>> TakeRows() {
    if (!rowsSeen_) return std::nullopt;
    return std::move(rows_);
  }

 private:
  struct Frame {
    bool object;
    std::string key;  // the member of the enclosing object that holds it
  };
  void open(bool object) { frames_.push_back({object, frames_.empty() || !frames_.back().object ? "" : key_}); }
  bool inStat() const {
    return frames_.size() >= 2 && frames_[0].object && frames_[1].object && jsonx::detail::EqualFold(frames_[1].key, "stat");
  }
  // Directly in the report's list of players: {"stat": {"subs": [ here ]}}, keys in any case.
  bool inRows() const {
    return frames_.size() == 3 && inStat() && !frames_[2].object && jsonx::detail::EqualFold(frames_[2].key, "subs");
  }

  nlohmann::detail::json_sax_dom_parser<J> main_;
  std::vector<Frame> frames_;
  std::string key_;
  int statKeys_ = 0, subsKeys_ = 0;
  bool rowsSeen_ = false;
  std::vector<brisal::StatSub> rows_;
  J rowValue_;
  std::optional<nlohmann::detail::json_sax_dom_parser<J>> row_;
  int rowDepth_ = 0;
};

// The report as the ordinary binding decodes it; nothing when the body is not one it would
// take without a word.
std::optional<UpdateSingleInput> LeanReport(std::string_view body) {
  nlohmann::json root;
  LeanReportReader reader(root);
  try {
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, false))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  UpdateSingleInput in;
  jsonx::DecodeState st(static_cast<std::int64_t>(body.size()));
  jsonx::Decode(root, in, st);
  if (st.Err()) return std::nullopt;
  if (auto rows = reader.TakeRows()) in.Stat.Subs = std::move(*rows);
  return in;
}

}  // namespace

void RegisterVazNotify(http::RouterGroup& r, NotifyDeps deps) {
  auto h = std::make_shared<const Handlers>(std::move(deps));
  // Refused before the body is read: the report's server address is where calls would go.
  http::HandlerFunc sender = [h](http::Context& c) {
    if (NotifySenderAllowed(c.RemoteIP(), h->servers())) return;
    slog::Warn("stream-server notification refused", slog::String("remote", c.RemoteIP()),
               slog::String("path", c.Path()));
    c.AbortWithStatusJSON(403, nlohmann::json{{"msg", "forbidden"}});
  };
  // Open routes: the sender's address is what admits a notification.
  auto bound = web::WarpH([h](http::Context& c, UpdateSingleInput* in) { return h->handlerVAZNotify(c, in); });
  http::HandlerFunc report = [h, bound](http::Context& c) mutable {
    std::optional<UpdateSingleInput> in;
    if (!web::JSONBodyTooLarge(c) && !c.Body().empty()) in = LeanReport(c.Body());
    if (!in) return bound(c);
    Reply r = h->handlerVAZNotify(c, &*in);
    if (!r) return web::Fail(c, r.error());
    web::Success(c, std::move(*r));
  };
  r.POST("/vaz/groups", web::Public(), sender, std::move(report));
  r.POST("/fenwo/subscription/notify", web::Public(), sender, web::WarpH([h](http::Context& c, FenwoSubscriptionNotifyInput* in) {
           return h->fenwoSubscriptionNotify(c, in);
         }));
}

}  // namespace api
