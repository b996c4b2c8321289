// What one stream server carries: the bridges' live streams joined with the server's
// statistics and their channels, the viewers of one stream, and a count of stream names.
#include "internal/core/media/ops_streams.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <set>
#include <unordered_map>

#include "internal/core/media/core_internal.h"
#include "pkg/brisal/api.h"
#include "pkg/brisal/h2client.h"
#include "lib/pkg/web/jsonx.h"

namespace media {

namespace {

using json = nlohmann::json;

// Reads one bridge record for the listing with the record's own decoder. The parse keeps only
// the top-level keys the listing reads (a GB28181 record's dialog, SDP and keep-alive times are
// skipped), which is most of the cost of a full page.
std::expected<gb28181::Stream, std::string> DecodeStream(std::string_view text) {
  static const std::set<std::string, std::less<>> kKeys = {
      "t", "device_id", "channel_id", "vaz_stream_name", "status", "keep_alive_url",
      "rtpip", "rtp_port", "created_at", "unstable", "pull_url"};
  json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
    return !(depth == 1 && event == json::parse_event_t::key && !kKeys.contains(parsed.get_ref<const std::string&>()));
  };
  gb28181::Stream s;
  json j = json::parse(text.begin(), text.end(), keep, false);
  if (j.is_discarded()) {  // the decoder's own text for what does not parse
    if (auto r = jsonx::Unmarshal(text, s); !r) return std::unexpected(r.error().Error());
    return s;
  }
  jsonx::DecodeState st(static_cast<std::int64_t>(text.size()));
  jsonx::Decode(j, s, st);
  if (st.Err()) return std::unexpected(st.Err()->Error());
  return s;
}

Core::FindStreamItem Item(const gb28181::Stream& s, const brisal::StatGroup& g, std::string channelID,
                          std::chrono::system_clock::time_point now) {
  Core::FindStreamItem it;
  it.device_id = s.DeviceID;
  it.channel_id = std::move(channelID);
  it.bid = s.ChannelID;
  it.stream_type = s.T == 1 ? "RECORD" : "LIVE";
  it.lefttime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.CreatedAt.ToSys()).count();
  it.idle_start_at = g.IdleStartAt;
  it.online_play_count = static_cast<int32_t>(g.Subs.size());
  it.video = {g.VideoCodec, g.Pub.BitrateKbits, g.GetFrameNum(), g.VideoWidth, g.VideoHeight};
  it.audio = {g.DeviceAudioCodec, g.AudioCodec, 8000, g.Pub.BitrateKbits};
  it.created_at = s.CreatedAt.DateTime();
  it.stream_name = s.VAZStreamName;
  it.push_addr = fmt::format("{}:{}", s.RTPIP, s.RTPPort);
  it.unabled = s.Unstable;
  it.status = s.Status;
  it.lose_packet_rate = g.Pub.PacketLossRate;
  it.read_bytes_sum = static_cast<int64_t>(g.Pub.ReadBytesSum);
  it.pull_url = s.PullURL;
  return it;
}

}  // namespace

Res<std::pair<std::vector<Core::FindStreamItem>, int32_t>> Core::FenwoFindStreams(const std::string& vazID,
                                                                                  const FindStreamsInput& in,
                                                                                  const std::string&) {
  auto vaz = lookupdCore_.SMSIDToIP(vazID);
  if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));
  const std::string port = std::to_string(vaz->HTTPPort);
  auto groups = brisal::FindGroups(vaz->LanIP, port);
  if (!groups) return std::unexpected(web::ErrServer.Msg(fmt::format("brisal:{}:{} 无法连接", vaz->LanIP, port)));

  const std::string keepAlive = vaz->LanIP + ":" + port;
  gb28181::GB28181Streams list;
  for (std::string_view protocol : {kProtocolGB28181, kProtocolONVIF, kProtocolPull}) {
    auto live = Iface<Liver>{this}.Get(protocol);
    if (!live) continue;
    auto streams = (*live)->GetLiveingStreams();
    if (log_.Enabled(slog::Level::kDebug)) log_.Debug("FenwoFindStreams", slog::Json("val", json(streams).dump()));
    for (const auto& [key, text] : streams) {
      auto s = DecodeStream(text);
      if (!s) {
        log_.Error("FenwoFindStreams", slog::Err(s.error()));
        continue;
      }
      if (s->KeepAliveURL == keepAlive) list.push_back(std::move(*s));
    }
  }
  if (log_.Enabled(slog::Level::kInfo)) {
    const std::vector<gb28181::Stream>& all = list;
    log_.Info("FenwoFindStreams", slog::Json("streams", jsonx::Marshal(all)));
  }
  list.Sort();

  // One page. A negative size would start before the list: it pages like the default size.
  const int64_t page = in.PagerFilter.Page < 1 ? 1 : in.PagerFilter.Page;
  const int64_t limit = in.PagerFilter.Limit();
  const int64_t size = in.PagerFilter.Size < 0 ? limit : in.PagerFilter.Size;
  const int64_t total = static_cast<int64_t>(list.size());
  const int64_t first = std::min(size * (page - 1), total);
  const int64_t last = std::min(first + limit, total);

  // The statistics by stream name, the first of a name winning: one pass, not one per stream.
  std::unordered_map<std::string_view, const brisal::StatGroup*> stats;
  if (first < last) {
    stats.reserve(groups->size());
    for (const auto& g : *groups) stats.emplace(g.StreamName, &g);
  }
  static const brisal::StatGroup kNoStats{};
  const auto now = shared_->now();
  std::vector<FindStreamItem> out;
  out.reserve(static_cast<size_t>(last - first));
  for (int64_t i = first; i < last; ++i) {
    const gb28181::Stream& s = list[static_cast<size_t>(i)];
    auto st = stats.find(s.VAZStreamName);
    const brisal::StatGroup& g = st == stats.end() ? kNoStats : *st->second;
    auto id = GetChannelIDByBID(s.DeviceID, s.ChannelID);
    if (!id) {
      log_.Error("GetChannelIDByBID", slog::Err(id.error().Text()), slog::String("deviceID", s.DeviceID),
                 slog::String("bid", s.ChannelID));
      continue;
    }
    if (id->empty()) {
      log_.Error("GetChannelIDByBID", slog::String("deviceID", s.DeviceID), slog::String("bid", s.ChannelID));
      continue;
    }
    out.push_back(Item(s, g, std::move(*id), now));
  }
  return std::pair{std::move(out), static_cast<int32_t>(total)};
}

Res<std::vector<Core::FindSubscriptionsOutput>> Core::FindSubscriptions(const std::string& vazID,
                                                                        const std::string& stream, const std::string&) {
  auto vaz = lookupdCore_.SMSIDToIP(vazID);
  if (!vaz) return std::unexpected(web::ErrServer.Msg(vaz.error()));
  brisal::StatGroup g;
  if (auto r = brisal::GetGroup(vaz->LanIP, std::to_string(vaz->HTTPPort), stream, g); !r)
    return std::unexpected(web::ErrServer.Msg(r.error()));
  std::vector<FindSubscriptionsOutput> out;
  out.reserve(g.Subs.size());
  for (const auto& s : g.Subs) {
    FindSubscriptionsOutput o;
    o.session_id = s.SessionID;
    o.created_at = s.StartTime.size() > 19 ? s.StartTime.substr(0, 19) : s.StartTime;
    o.protocol = s.Protocol;
    o.remote_addr = s.RemoteAddr;
    o.last_updated_at = s.LastUpdateAt > 0 ? orm::Time::Unix(s.LastUpdateAt, 0, orm::Zone::Local()).DateTime()
                                           : orm::Time::FromSys(shared_->now(), orm::Zone::Local()).DateTime();
    o.bitrate_kbits = s.BitrateKbits;
    o.read_bytes_sum = s.ReadBytesSum;
    o.read_bitrate_kbits = s.ReadBitrateKbits;
    o.wrote_bytes_sum = s.WroteBytesSum;
    o.write_bitrate_kbits = s.WriteBitrateKbits;
    out.push_back(std::move(o));
  }
  return out;
}

Res<std::string> Core::GetChannelIDByBID(const std::string& deviceID, const std::string& bid) {
  auto id = store_->GetChannelIDByBID(deviceID, bid);
  if (!id) return std::unexpected(web::ErrStore.Withf("{}", Text(id.error())));
  return std::move(*id);
}

Res<std::pair<int, int>> Core::GetGroupInfo(const std::string& hostPort) {
  const std::string url = fmt::format("http://{}/api/groups", hostPort);
  log_.Info("groupURL", slog::String("groupURL", url));
  // Through the stream servers' shared client: every call there ends within its time limit,
  // so a server that never answers cannot hold the caller.
  auto r = brisal::SharedClient().Do("GET", url);
  if (!r.ok())
    return std::unexpected(web::ErrNotFound.Msg("访问Groups接口失败！").Withf("http.Get({}): {}", url, r.err));
  json body = json::parse(r.body, nullptr, false);
  const json* groups = nullptr;
  if (!body.is_discarded() && body.is_object()) {
    auto data = body.find("data");
    if (data == body.end() || data->is_null()) {
      groups = nullptr;
    } else if (data->is_object()) {
      auto g = data->find("groups");
      if (g != data->end() && !g->is_null()) groups = &*g;
    } else {
      body = json(json::value_t::discarded);
    }
  }
  if (body.is_discarded() || !body.is_object() || (groups && !groups->is_array()))
    return std::unexpected(
        web::ErrNotFound.Msg("反序列化body失败!").Withf("json.Unmarshal(body): {}", "not a group list"));
  int one = 0, three = 0;
  if (groups) {
    for (const auto& g : *groups) {
      if (!g.is_object()) continue;
      auto name = g.find("stream_name");
      if (name == g.end() || !name->is_string()) continue;
      auto n = std::count(name->get_ref<const std::string&>().begin(), name->get_ref<const std::string&>().end(), '_');
      if (n == 1) ++one;
      if (n == 3) ++three;
    }
  }
  return std::pair{one, three};
}

void Core::FindStreams(conc::Context, const std::string&, const FindStreamsInput&) {
  throw std::logic_error("待实现");
}

}  // namespace media
