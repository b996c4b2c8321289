// The GB28181 cascade side of a group (RTP hooks toward superior platforms, the PS dump
// switch) and the statistics entries they add.
#include <fmt/format.h>

#include "vidadedav/pkg/base/dump_file.h"
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"
#include "vidadedav/pkg/logic/group_impl.h"

namespace logic {

// Keeps a map of relay connections by call ID and a switchable dump file for one group. AddRTPHook
// and DelRTPHook change the map, psRelayCopy walks it to pass on one packet, and appendRelayStats
// walks it again to list the relays. The dump pointer is replaced with a single store while the
// group mutex is held, the same mutex PsPubSession takes to read the session pointer.
std::expected<std::string, vornikerrors::Error> PsDumpPath(const std::string& streamName) {
  // The name becomes one file name: no folder parts of its own.
  if (streamName.empty() || streamName.find_first_of("/\\") != std::string::npos)
    return std::unexpected(vornikerrors::Error::WithCause(
        fmt::format("{}. stream={}", base::ErrDumpPathRefused.Text(), streamName), base::ErrDumpPathRefused));
  // The prefix also disarms dot names: ".." becomes the plain name "dump_...rtp".
  return base::ConfineDumpPath("dump_" + streamName + ".rtp");
}

vornikerrors::Error Group::AddRTPHook(const std::string& callId, std::shared_ptr<IRtpRelayConn> conn) {
  if (!conn) return vornikerrors::Error::New("vaz.logic: no connection");
  // Lookup and insert are one step, so of two calls with the same ID only one gets in; the earlier
  // connection stays.
  auto [have, loaded] = impl_->psRelaySession.LoadOrStore(callId, conn);
  if (loaded) return vornikerrors::Error::New(fmt::format("callID={} 已经存在", callId));
  log_.Infof("[{}] add rtp hook. callID={}, network={}, remote={}", uniqueKey_, callId, conn->Network(),
             conn->RemoteAddr());
  return {};
}

void Group::DelRTPHook(const std::string& callId) {
  // Removed before it is closed, so concurrent calls for one ID close it once; an unknown ID does
  // nothing.
  auto [conn, ok] = impl_->psRelaySession.LoadAndDelete(callId);
  if (!ok) return;
  log_.Infof("[{}] del rtp hook. callID={}", uniqueKey_, callId);
  if (conn) conn->Close();
}

vornikerrors::Error Group::SetPSDump(bool on) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  if (!on) {
    im.psPubDumpFile.store(nullptr);
    return {};
  }
  auto path = PsDumpPath(streamName_);
  auto f = std::make_shared<base::DumpFile>();
  vornikerrors::Error err = path ? f->OpenToWrite(*path) : path.error();
  if (err) {
    log_.Errorf("{}", err.Text());
    // A failed start also ends a dump that was already running.
    im.psPubDumpFile.store(nullptr);
    return err;
  }
  // The file in use closes once the packet being written (if any) lets it go.
  im.psPubDumpFile.store(std::move(f));
  return {};
}

std::shared_ptr<mediaserver::PubSession> Group::PsPubSession() {
  std::lock_guard lk(impl_->mu);
  return impl_->psPubSession;
}

namespace detail {

void GroupImpl::psRelayCopy(std::span<const uint8_t> len, std::span<const uint8_t> pkt) {
  psRelaySession.Range([&](const std::string&, const std::shared_ptr<IRtpRelayConn>& c) {
    // Only tcp relays are handed len; others get an empty span and the same pkt.
    if (c) c->WritePacket(c->Network() == "tcp" ? len : std::span<const uint8_t>(), pkt);
    return true;
  });
}

void GroupImpl::appendRelayStats(base::StatGroup& out, const std::shared_ptr<mediaserver::PubSession>& ps) {
  auto entry = [](std::string id, std::string protocol, std::string remote) {
    base::StatSub s;
    s.StatSession.SessionId = std::move(id);
    s.StatSession.Protocol = std::move(protocol);
    s.StatSession.BaseType = "rtp";
    s.StatSession.RemoteAddr = std::move(remote);
    return s;
  };
  psRelaySession.Range([&](const std::string& callId, const std::shared_ptr<IRtpRelayConn>& c) {
    if (c) out.StatSubs.push_back(entry(callId, "gb28181 cascade " + c->Network(), c->RemoteAddr()));
    return true;
  });
  // Without a session the hook entries above still stand, and DelayMs keeps its value.
  if (!ps) return;
  out.StatPub.DelayMs = ps->GetDelayMs();
  ps->RangeRelay([&](const std::string& key, const std::shared_ptr<connection::Connection>& c) {
    if (c) out.StatSubs.push_back(entry(key, "gb28181 cascade tcp active", c->RemoteAddr()));
    return true;
  });
}

}  // namespace detail
}  // namespace logic
