#include "pkg/brisal/api.h"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/jsonx.h"
#include "pkg/brisal/h2client.h"

namespace brisal {
namespace {

struct MsgReply {
  std::string Msg;
};
struct FindGroupsResponseBody2 {
  int Code = 0;
  std::string Msg;
  std::vector<StatGroup> Data;
};
struct GetGroupResponseBody {
  int ErrorCode = 0;
  std::string Desp;
  StatGroup Data;
};
struct VAZResponse {
  std::string Msg;
  std::vector<std::uint8_t> Data;
};
struct FindRecordsResponse {
  std::vector<std::shared_ptr<FindRecordsItems>> Items;
};
struct RecordNotifyBody {
  bool RecordPlanEnabled = false;
  std::string StreamName;
};
struct KickBody {
  std::string StreamName;
  std::string SessionID;
};

const std::vector<std::pair<std::string, std::string>> kJSON = {{"content-type", "application/json"}};

H2Response Call(std::string_view method, const std::string& url, std::string_view body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  return SharedClient().Do(method, url, body, std::move(headers));
}

std::string Seg(const std::string& s) { return EscapePathSegment(s); }

}  // namespace

}  // namespace brisal

OMB_REFLECT(brisal::MsgReply, OMB_FIELD(brisal::MsgReply, Msg, "Msg", R"(json:"msg")"));
OMB_REFLECT(brisal::FindGroupsResponseBody2, OMB_FIELD(brisal::FindGroupsResponseBody2, Code, "Code", R"(json:"code")"),
            OMB_FIELD(brisal::FindGroupsResponseBody2, Msg, "Msg", R"(json:"msg")"),
            OMB_FIELD(brisal::FindGroupsResponseBody2, Data, "Data", R"(json:"data")"));
OMB_REFLECT(brisal::GetGroupResponseBody,
            OMB_FIELD(brisal::GetGroupResponseBody, ErrorCode, "ErrorCode", R"(json:"error_code")"),
            OMB_FIELD(brisal::GetGroupResponseBody, Desp, "Desp", R"(json:"desp")"),
            OMB_FIELD(brisal::GetGroupResponseBody, Data, "Data", R"(json:"data")"));
OMB_REFLECT(brisal::VAZResponse, OMB_FIELD(brisal::VAZResponse, Msg, "Msg", R"(json:"msg")"),
            OMB_FIELD(brisal::VAZResponse, Data, "Data", R"(json:"data")"));
OMB_REFLECT(brisal::FindRecordsResponse, OMB_FIELD(brisal::FindRecordsResponse, Items, "Items", R"(json:"items")"));
OMB_REFLECT(brisal::RecordNotifyBody,
            OMB_FIELD(brisal::RecordNotifyBody, RecordPlanEnabled, "RecordPlanEnabled", R"(json:"record_plan_enabled")"),
            OMB_FIELD(brisal::RecordNotifyBody, StreamName, "StreamName", R"(json:"stream_name")"));
OMB_REFLECT(brisal::KickBody, OMB_FIELD(brisal::KickBody, StreamName, "StreamName", R"(json:"stream_name")"),
            OMB_FIELD(brisal::KickBody, SessionID, "SessionID", R"(json:"session_id")"));

namespace brisal {

Result<std::shared_ptr<Config>> GetConfig(const std::string& addr) {
  auto r = Call("GET", fmt::format("http://{}/api/configs", addr));
  if (!r.ok()) return std::unexpected(fmt::format("brisal:{} 无法连接", addr));
  if (r.status != 200) return std::unexpected(fmt::format("brisal:{} 返回错误 {}", addr, r.status_text));
  auto out = std::make_shared<Config>();
  if (auto d = jsonx::Unmarshal(r.body, *out); !d) return std::unexpected(fmt::format("Decode err[{}]", d.error().Error()));
  return out;
}

Result<void> SetConfig(const std::string& addr, const Config& cfg) {
  auto r = Call("PUT", fmt::format("http://{}/api/configs", addr), jsonx::Marshal(cfg));
  if (!r.ok()) return std::unexpected(fmt::format("brisal[{}] err[{}]", addr, r.err));
  if (r.status == 200) return {};
  MsgReply m;
  (void)jsonx::Unmarshal(r.body, m);
  return std::unexpected(fmt::format("brisal[{}] err[{}]", addr, m.Msg.empty() ? r.status_text : m.Msg));
}

Result<std::vector<StatGroup>> FindGroups(const std::string& ip, const std::string& port) {
  auto r = Call("GET", fmt::format("http://{}:{}/api/groups", ip, port));
  if (!r.ok()) return std::unexpected(r.err);
  FindGroupsResponseBody2 body;
  if (auto d = jsonx::Unmarshal(r.body, body); !d) return std::unexpected(d.error().Error());
  if (body.Code != 0) return std::unexpected(body.Msg);
  return std::move(body.Data);
}

Result<void> GetGroup(const std::string& ip, const std::string& port, const std::string& stream, StatGroup& out) {
  out = StatGroup{};
  auto r = Call("GET", fmt::format("http://{}:{}/api/groups/{}", ip, port, Seg(stream)));
  if (!r.ok()) return std::unexpected(r.err);
  GetGroupResponseBody body;
  if (auto d = jsonx::Unmarshal(r.body, body); !d) return std::unexpected(d.error().Error());
  if (body.ErrorCode != 0) return std::unexpected(body.Desp);
  out = std::move(body.Data);
  return {};
}

Result<void> RecordNotify(const std::string& addr, const std::string& stream, bool on) {
  auto r = Call("POST", fmt::format("http://{}/api/records/notify", addr), jsonx::Marshal(RecordNotifyBody{on, stream}),
                kJSON);
  if (!r.ok()) return std::unexpected(r.err);
  return {};
}

Result<std::vector<std::uint8_t>> GetIFrame(const std::string& addr, const std::string& stream, std::int64_t moment) {
  auto r = Call("GET", fmt::format("http://{}/api/groups/{}/snapshot?timestamp={}", addr, Seg(stream), moment));
  if (!r.ok()) {
    slog::Error("GetIFrame NewRequest", slog::Err(r.err));
    return std::unexpected(r.err);
  }
  VAZResponse out;
  if (auto d = jsonx::Unmarshal(r.body, out); !d) {
    slog::Error("GetIFrame json.NewDecoder(resp.Body).Decode(&out)", slog::Err(d.error().Error()));
    return std::unexpected("数据解析异常 " + d.error().Error());
  }
  if (r.status == 200) return std::move(out.Data);
  return std::unexpected(out.Msg.empty() ? r.status_text : out.Msg);
}

Result<void> SubscriptionNotify(const std::string& addr, const std::string& stream, const std::string& sessionID) {
  auto r = Call("POST", fmt::format("http://{}/api/ctrl/kick_session", addr), jsonx::Marshal(KickBody{stream, sessionID}),
                kJSON);
  if (!r.ok()) return std::unexpected(r.err);
  return {};
}

Result<void> DelRecord(const std::string& addr, const std::string& stream) {
  auto r = Call("DELETE", fmt::format("http://{}/api/groups/{}/records", addr, Seg(stream)));
  if (!r.ok()) return std::unexpected(r.err);
  if (r.status == 200) return {};
  slog::Error("findRecords");
  MsgReply m;
  if (auto d = jsonx::Unmarshal(r.body, m); !d) return std::unexpected(r.status_text);
  return std::unexpected(m.Msg);
}

Result<std::vector<std::shared_ptr<FindRecordsItems>>> FindRecords(const std::string& addr) {
  auto r = Call("GET", fmt::format("http://{}/api/groups/records", addr));
  if (!r.ok()) return std::unexpected(fmt::format("brisal:{} 无法连接", addr));
  if (r.status != 200) return std::unexpected(fmt::format("brisal:{} 返回错误 {}", addr, r.status_text));
  FindRecordsResponse body;
  if (auto d = jsonx::Unmarshal(r.body, body); !d) return std::unexpected(fmt::format("Decode err[{}]", d.error().Error()));
  return std::move(body.Items);
}

bool ServesWebRTC(const std::string& addr) {
  struct Known {
    bool serves = false;
    std::chrono::steady_clock::time_point until;
  };
  static std::mutex mu;
  static std::map<std::string, Known> known;  // keyed by configured addresses only
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu);
    if (auto it = known.find(addr); it != known.end() && it->second.until > now) return it->second.serves;
  }
  // The WebRTC routes end sessions by id: an id that names none answers 200 and ends nothing;
  // without WebRTC no route takes the request.
  auto r = Call("DELETE", fmt::format("http://{}/live/whep/0", addr));
  Known k{r.ok() && r.status == 200, now + (r.ok() ? std::chrono::seconds(30) : std::chrono::seconds(5))};
  std::lock_guard lk(mu);
  if (known.size() > 256) known.clear();
  known[addr] = k;
  return k.serves;
}

}  // namespace brisal
