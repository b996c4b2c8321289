#include "lib/plugin/plugin/log.h"

#include <algorithm>

#include "lib/pkg/orm/schema.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/time_codec.h"
#include "lib/pkg/web/token.h"

namespace plugin {
namespace {

std::string Cut(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string LogPath(std::string_view target) {
  auto q = target.find('?');
  std::string out(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view raw = target.substr(q + 1);
    out += '?';
    bool first = true;
    while (true) {
      auto amp = raw.find('&');
      std::string_view part = raw.substr(0, amp);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && orm::IsSecretName(http::Unescape(part.substr(0, eq), true)))
        part = part.substr(0, eq + 1);
      if (!first) out += '&';
      out += part;
      first = false;
      if (amp == std::string_view::npos) break;
      raw.remove_prefix(amp + 1);
    }
  }
  return Cut(std::move(out), kMaxLogPath);
}

http::HandlerFunc Log::RecordLog(std::string remark) const {
  return [core = core_, remark = std::move(remark)](http::Context& c) {
    c.Next();
    auto e = std::make_shared<oplog::Log>();
    e->Username = Cut(web::GetUsername(c), kMaxLogUsername);
    e->Remark = remark;
    e->TargetID = web::GetUID(c);
    e->Misc.Method = std::string(c.Method());
    e->Misc.Path = LogPath(c.Req().target);
    core.Write(std::move(e));
  };
}

void Log::find(http::Context& c) const {
  oplog::FindLogsInput in;
  if (auto err = web::Bind(c, in)) {
    web::Fail(c, web::ErrBadRequest.With(web::HanddleJSONErr(err).value_or("")));
    return;
  }
  in.Username = Trim(in.Username);
  in.Remark = Trim(in.Remark);
  std::int64_t now = orm::Now().Unix();
  if (in.StartAt == 0) in.StartAt = now - 15 * 24 * 3600;
  if (in.EndAt == 0) in.EndAt = now;
  auto r = core_.Find(in);
  if (!r) {
    web::Fail(c, r.error());
    return;
  }
  // The page list is made with room for a page, so an empty one is [] and not null.
  web::Success(c, web::PageOutput<jsonx::Array<oplog::Log>>{r->second, std::move(r->first)});
}

}  // namespace plugin
