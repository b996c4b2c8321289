// The device core's GB28181 capabilities: each one is the facade's operation of that name.
#include "pkg/gbcms/sdk.h"

#include "lib/gbsdk/pkg/cascade/cascade.h"

namespace gbcms {

using media::asio::awaitable;
using media::Expected;
using media::Result;

std::map<std::string, std::string> Clinet::GetLiveingStreams() { return core->GetLiveingStreams(); }
bool Clinet::Living(const std::string& device, const std::string& channel) { return core->Living(device, channel); }
awaitable<std::pair<bool, Result>> Clinet::Play(media::PlayInput in, bool removeOnFail) {
  return core->Play(std::move(in), removeOnFail);
}
awaitable<std::pair<int64_t, Result>> Clinet::StopPlay(std::string device, std::string channel) {
  return core->StopPlay(std::move(device), std::move(channel));
}
void Clinet::UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput in) { core->UpdateStreamKeepalive(std::move(in)); }
awaitable<Result> Clinet::DeleteDevice(std::string device) { return core->DeleteDevice(std::move(device)); }
awaitable<Result> Clinet::PTZControll(std::string device, std::string channel, std::string command, int speed) {
  return core->PTZControll(std::move(device), std::move(channel), std::move(command), speed);
}
awaitable<Result> Clinet::PTZStopControll(std::string device, std::string channel) {
  return core->PTZStopControll(std::move(device), std::move(channel));
}
awaitable<Expected<std::string>> Clinet::PresetControl(media::PresetControlInput in) {
  return core->PresetControl(std::move(in));
}
awaitable<Expected<std::vector<media::PresetQueryOutput>>> Clinet::PresetQuery(std::string device,
                                                                              std::string channel) {
  return core->PresetQuery(std::move(device), std::move(channel));
}
awaitable<Result> Clinet::GBPlaybackDownload(conc::Context ctx, media::LiveInput in, media::DownloadProgress progress) {
  return core->GBPlaybackDownload(std::move(ctx), std::move(in), std::move(progress));
}
awaitable<Expected<std::vector<gosip::Record>>> Clinet::RecordInfo(std::string device, std::string channel,
                                                                   gosip::Time start, gosip::Time end) {
  return core->RecordInfo(std::move(device), std::move(channel), start, end);
}
awaitable<Result> Clinet::RecordPlay(media::PlayInput in) { return core->RecordPlay(std::move(in)); }
awaitable<Result> Clinet::RecordPlaySpeed(std::string device, std::string channel, std::string name, float scale) {
  return core->RecordPlaySpeed(std::move(device), std::move(channel), std::move(name), scale);
}
awaitable<Result> Clinet::RecordPlayStop(std::string device, std::string name) {
  return core->RecordPlayStop(std::move(device), std::move(name));
}
awaitable<Result> Clinet::RecordPlayPause(std::string device, std::string name) {
  return core->RecordPlayPause(std::move(device), std::move(name));
}
awaitable<Result> Clinet::RecordPlayResume(std::string device, std::string name) {
  return core->RecordPlayResume(std::move(device), std::move(name));
}
awaitable<Result> Clinet::RecordPlaySeek(std::string device, std::string name, int64_t seconds) {
  return core->RecordPlaySeek(std::move(device), std::move(name), seconds);
}
awaitable<std::pair<std::string, Result>> Clinet::SipBroadcast(std::string device, std::string channel) {
  return core->SipBroadcast(std::move(device), std::move(channel));
}
awaitable<Result> Clinet::Talk(std::string device, std::string channel, std::shared_ptr<gosip::AudioReader> reader) {
  return core->Talk(std::move(device), std::move(channel), std::move(reader));
}
std::vector<gosip::Stream> Clinet::GetAllStreams() { return core->GetAllStreams(); }
awaitable<Result> Clinet::SubscribeCatalog(std::string device, bool on) {
  return core->SubscribeCatalog(std::move(device), on);
}
awaitable<Result> Clinet::SubscribePosition(std::string device, bool on) {
  return core->SubscribePosition(std::move(device), on);
}
awaitable<Result> Clinet::SubscriteAlarm(std::string device, std::string channel, bool on) {
  return core->SubscriteAlarm(std::move(device), std::move(channel), on);
}
awaitable<Result> Clinet::RefreshCatalog(std::string device) { return core->RefreshCatalog(std::move(device)); }

// ---- cascade records ----

cascade::Result Clinet::AddChannelWithCascade(const std::string& platform, cascade::ShareChannel channel) {
  return core->AddChannelWithCascade(platform, channel);
}
void Clinet::DelCascade(const std::string& platform) { core->DelCascade(platform); }
cascade::Result Clinet::DelChannelWithCascade(const std::string& platform, const std::string& channel) {
  return core->DelChannelWithCascade(platform, channel);
}
cascade::Result Clinet::EditCustomIDWithCascade(const std::string& platform, const std::string& channel,
                                                const std::string& customID) {
  return core->EditCustomIDWithCascade(platform, channel, customID);
}
std::vector<std::shared_ptr<cascade::Cascade>> Clinet::GetCascades() { return core->GetCascades(); }
std::expected<std::shared_ptr<cascade::Cascade>, cascade::Error> Clinet::NewCascade(std::shared_ptr<cascade::Cascade> c) {
  return core->NewCascade(std::move(c));
}
cascade::Result Clinet::PushChannelsWithCascade(const std::string& platform) {
  return core->PushChannelsWithCascade(platform);
}
cascade::Result Clinet::SetChannelWithCascade(const std::string& platform,
                                              std::vector<std::shared_ptr<cascade::ShareChannel>> list, bool all) {
  return core->SetChannelWithCascade(platform, std::move(list), all);
}

}  // namespace gbcms
