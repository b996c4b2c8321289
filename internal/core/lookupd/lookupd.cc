#include "internal/core/lookupd/lookupd.h"

#include "pkg/brisal/h2client.h"

namespace lookupd {

LoadBalancer::LoadBalancer(List* vaz, std::function<bool(const conf::VAZ&)> down) : vaz_(vaz), down_(std::move(down)) {
  if (!down_)
    down_ = [](const conf::VAZ& v) { return brisal::SharedClient().Unreachable(v.GetLocalVAZAddr(), kRetryAfter); };
}

std::expected<conf::VAZ, std::string> LoadBalancer::BestVAZ() {
  std::lock_guard lk(m_);
  const std::uint64_t n = vaz_ ? vaz_->size() : 0;
  if (n == 0) return std::unexpected("没有可用的流媒体服务");
  const std::uint64_t first = ++countVAZ_;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& e = (*vaz_)[(first + i) % n];
    if (e && !down_(*e)) {
      countVAZ_ = first + i;
      return *e;
    }
  }
  const auto& e = (*vaz_)[first % n];
  return e ? *e : conf::VAZ{};
}

std::vector<std::shared_ptr<FindVAZOutput>> LoadBalancer::FindVAZ(bool https) {
  std::lock_guard lk(m_);
  std::vector<std::shared_ptr<FindVAZOutput>> out;
  if (!vaz_) return out;
  const std::string scheme = https ? "https" : "http";
  for (const auto& e : *vaz_) {
    if (!e) continue;
    const std::string pull = e->GetPullAddr(https);
    const std::string base = scheme + "://" + pull;
    auto o = std::make_shared<FindVAZOutput>();
    o->ID = e->ServerID;
    o->Tags = {"GB28181"};
    o->BearNum = e->MaxLoadNum;
    o->Extranet = e->WanIP;
    o->Intranet = e->LanIP;
    o->HTTPPort = e->HTTPPort;
    o->HTTPSPort = e->HTTPSPort;
    o->Domain = e->Domain;
    o->Name = e->ServerName;
    o->FLVURL = base + "/flv/";
    o->HLSURL = base + "/hls/";
    o->WSFLVURL = base + "/flv/";
    o->WebrtcURL = "webrtc://" + pull + "/webrtc/play/live";
    o->EnabledWanPull = e->EnabledWanPull;
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<conf::VAZ, std::string> LoadBalancer::SMSIDToIP(const std::string& id) {
  std::lock_guard lk(m_);
  if (vaz_)
    for (const auto& e : *vaz_)
      if (e && e->ServerID == id) return *e;
  return std::unexpected("没有可用流媒体");
}

std::uint64_t LoadBalancer::Count() const {
  std::lock_guard lk(const_cast<std::mutex&>(m_));
  return countVAZ_;
}

}  // namespace lookupd
