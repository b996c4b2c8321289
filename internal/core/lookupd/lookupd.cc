#include "internal/core/lookupd/lookupd.h"

#include <utility>

#include "pkg/brisal/h2client.h"
#include "platform/expvar/expvar.h"

namespace lookupd {

LoadBalancer::LoadBalancer(const List& vaz, std::function<bool(const conf::VAZ&)> down,
                           std::shared_ptr<conc::Clock> clock)
    : down_(std::move(down)), clock_(clock ? std::move(clock) : conc::SystemClockPtr()) {
  if (!down_)
    down_ = [](const conf::VAZ& v) { return brisal::SharedClient().Unreachable(v.GetLocalVAZAddr(), kRetryAfter); };
  Publish(vaz);
}

void LoadBalancer::Publish(const List& vaz) {
  auto next = std::make_shared<Servers>();
  next->reserve(vaz.size());
  for (const auto& e : vaz)
    if (e) next->push_back(std::make_shared<const conf::VAZ>(*e));
  std::shared_ptr<const Servers> old;
  {
    std::lock_guard lk(listMu_);
    old = std::exchange(servers_, std::move(next));
  }
  // The old list goes when its last reader lets go of it, outside the lock.
}

std::shared_ptr<const Servers> LoadBalancer::load() const {
  std::lock_guard lk(listMu_);
  return servers_;
}

std::expected<conf::VAZ, std::string> LoadBalancer::BestVAZ() {
  const auto list = load();
  const std::uint64_t n = list->size();
  if (n == 0) return std::unexpected("没有可用的流媒体服务");
  std::uint64_t first = 0;
  {
    std::lock_guard lk(m_);
    first = ++countVAZ_;
  }
  // The reachability check may take the shared client's lock: not under ours.
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& e = (*list)[(first + i) % n];
    if (!down_(*e)) {
      if (i > 0) {
        std::lock_guard lk(m_);
        if (countVAZ_ == first) countVAZ_ = first + i;
      }
      return *e;
    }
  }
  return *(*list)[first % n];
}

std::vector<std::shared_ptr<FindVAZOutput>> LoadBalancer::FindVAZ(bool https) {
  const auto list = load();
  std::vector<std::shared_ptr<FindVAZOutput>> out;
  const std::string scheme = https ? "https" : "http";
  for (const auto& e : *list) {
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
  const auto list = load();  // held: the list may be replaced meanwhile
  for (const auto& e : *list)
    if (e->ServerID == id) return *e;
  return std::unexpected("没有可用流媒体");
}

std::uint64_t LoadBalancer::Count() const {
  std::lock_guard lk(m_);
  return countVAZ_;
}

std::shared_ptr<ClientConn> LoadBalancer::Connect(const std::string& id) {
  std::shared_ptr<item> it;
  {
    std::lock_guard lk(m_);
    if (auto f = items_.find(id); f != items_.end()) it = f->second;
  }
  if (!it || !it->conn) return nullptr;
  const ConnState st = it->conn->GetState();
  if (st == ConnState::kTransientFailure || st == ConnState::kShutdown) return nullptr;
  updateExpiretime(id);
  return it->conn;
}

void LoadBalancer::updateExpiretime(const std::string& id) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch());
  std::lock_guard lk(m_);
  if (auto f = items_.find(id); f != items_.end()) f->second->ExpiredAt = (now + kConnTTL).count();
}

void LoadBalancer::Put(const std::string& id, std::shared_ptr<ClientConn> conn) {
  auto it = std::make_shared<item>();
  it->conn = std::move(conn);
  {
    std::lock_guard lk(m_);
    items_[id] = it;
  }
  updateExpiretime(id);
}

std::size_t LoadBalancer::PoolLen() const {
  std::lock_guard lk(m_);
  return items_.size();
}

std::optional<std::int64_t> LoadBalancer::ExpiredAt(const std::string& id) const {
  std::lock_guard lk(m_);
  if (auto f = items_.find(id); f != items_.end()) return f->second->ExpiredAt;
  return std::nullopt;
}

namespace {

// The balancer that "grpc_pool_len" counts; published once per process.
struct PoolVar {
  std::mutex mu;
  std::weak_ptr<LoadBalancer> current;
};

PoolVar& Published() {
  static PoolVar* v = [] {
    auto* p = new PoolVar;
    expvar::Publish("grpc_pool_len", std::make_shared<expvar::Func>([p] {
      std::shared_ptr<LoadBalancer> lb;
      {
        std::lock_guard lk(p->mu);
        lb = p->current.lock();
      }
      return std::to_string(lb ? lb->PoolLen() : 0);
    }));
    return p;
  }();
  return *v;
}

}  // namespace

std::shared_ptr<LoadBalancer> NewLoadBalancer(const LoadBalancer::List& vaz) {
  auto lb = std::make_shared<LoadBalancer>(vaz);
  auto& v = Published();
  std::lock_guard lk(v.mu);
  v.current = lb;
  return lb;
}

}  // namespace lookupd
