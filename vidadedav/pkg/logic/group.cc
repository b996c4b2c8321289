#include "vidadedav/pkg/logic/group.h"

namespace logic {

namespace detail {
struct GroupImpl {};
}  // namespace detail

Group::Group(std::string appName, std::string streamName, std::shared_ptr<Config> config, GroupOption option,
             IGroupObserver* observer)
    : uniqueKey_(base::GenUkGroup()),
      appName_(std::move(appName)),
      streamName_(std::move(streamName)),
      config_(std::move(config)),
      option_(std::move(option)),
      observer_(observer),
      clock_(option_.Clock ? option_.Clock : &mock::StdClock()) {}
Group::~Group() = default;

void Group::RunLoop() {}
void Group::Tick(uint32_t) {}
bool Group::IsInactive() { return false; }
void Group::SetIdleStartAt(std::chrono::system_clock::time_point) {}
void Group::Dispose() {}
vornikerrors::Error Group::AddRtmpPubSession(const std::shared_ptr<rtmp::ServerSession>&) { return {}; }
void Group::DelRtmpPubSession(const std::shared_ptr<rtmp::ServerSession>&) {}
vornikerrors::Error Group::AddRtspPubSession(const std::shared_ptr<IRtspPubSession>&) { return {}; }
void Group::DelRtspPubSession(const std::shared_ptr<IRtspPubSession>&) {}
vornikerrors::Error Group::AddSrtPubSession(const std::shared_ptr<ISrtPubSession>&) { return {}; }
void Group::DelSrtPubSession(const std::shared_ptr<ISrtPubSession>&) {}
vornikerrors::Error Group::AddWebrtcPubSession(const std::shared_ptr<IRtcPubSession>&) { return {}; }
vornikerrors::Error Group::DelWebrtcPubSession(const std::shared_ptr<IRtcPubSession>&) { return {}; }
std::pair<std::shared_ptr<ICustomizePubSessionContext>, vornikerrors::Error> Group::AddCustomizePubSession(
    const std::string&) {
  return {nullptr, ErrDupInStream};
}
void Group::DelCustomizePubSession(const std::shared_ptr<ICustomizePubSessionContext>&) {}
base::ApiCtrlStartRtpPubResp Group::StartRtpPub(const base::ApiCtrlStartRtpPubReq&) { return {}; }
bool Group::StopRtpPub() { return true; }
void Group::DelPsPubSession(const std::shared_ptr<mediaserver::PubSession>&) {}
void Group::AddRtmpSubSession(const std::shared_ptr<rtmp::ServerSession>&) {}
void Group::DelRtmpSubSession(const std::shared_ptr<rtmp::ServerSession>&) {}
void Group::AddHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>&) {}
void Group::DelHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>&) {}
void Group::AddHttptsSubSession(const std::shared_ptr<httpts::SubSession>&) {}
void Group::DelHttptsSubSession(const std::shared_ptr<httpts::SubSession>&) {}
void Group::AddHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>&) {}
void Group::DelHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>&) {}
std::pair<bool, std::string> Group::HandleNewRtspSubSessionDescribe(const std::shared_ptr<IRtspSubSession>&) {
  return {true, {}};
}
void Group::HandleNewRtspSubSessionPlay(const std::shared_ptr<IRtspSubSession>&) {}
void Group::DelRtspSubSession(const std::shared_ptr<IRtspSubSession>&) {}
void Group::AddHlsSubSession(const std::shared_ptr<IHlsSubSession>&) {}
void Group::DelHlsSubSession(const std::shared_ptr<IHlsSubSession>&) {}
void Group::AddSrtSubSession(const std::shared_ptr<ISrtSubSession>&) {}
void Group::DelSrtSubSession(const std::shared_ptr<ISrtSubSession>&) {}
void Group::AddRtcSubSession(const std::shared_ptr<IRtcSubSession>&) {}
void Group::DelRtcSubSession(const std::shared_ptr<IRtcSubSession>&) {}
void Group::OnReadRtmpAvMsg(const base::RtmpMsg&) {}
void Group::OnSdp(const sdp::LogicContext&) {}
void Group::OnRtpPacket(const rtprtcp::RtpPacket&) {}
void Group::OnAvPacket(const base::AvPacket&) {}
base::StatGroup Group::GetStat(int) { return {}; }
std::string Group::StringifyDebugStats(int) { return "{}"; }
bool Group::HasInSession() { return false; }
bool Group::HasOutSession() { return false; }
int Group::OutSessionNum() { return 0; }
bool Group::KickSession(const std::string&) { return false; }
void Group::startTick() {}
void Group::tickGroup() {}
void Group::onTickEvent() {}

std::shared_ptr<Group> NewGroup(std::string appName, std::string streamName, std::shared_ptr<Config> config,
                                GroupOption option, IGroupObserver* observer) {
  auto g = std::make_shared<Group>(std::move(appName), std::move(streamName), std::move(config), std::move(option),
                                   observer);
  g->startTick();
  return g;
}

}  // namespace logic
