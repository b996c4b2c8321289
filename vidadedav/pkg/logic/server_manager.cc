#include "vidadedav/pkg/logic/server_manager.h"

#include <condition_variable>
#include <mutex>

namespace logic {

// Filled in step by step as the listeners and the group map land; until then the manager
// runs with nothing switched on and serves only its exit signal.
struct ServerManager::Impl {
  Option option;
  std::string serverStartTime;
  std::mutex mu;
  std::condition_variable cv;
  bool exit = false;
  bool running = false;
};

ServerManager::ServerManager(Option opt) : impl_(std::make_shared<Impl>()) { impl_->option = std::move(opt); }
ServerManager::~ServerManager() = default;

std::pair<std::shared_ptr<ICustomizePubSessionContext>, vornikerrors::Error> ServerManager::AddCustomizePubSession(
    const std::string&) {
  return {nullptr, vornikerrors::Error::New("vaz.logic: not supported yet")};
}
base::ApiCtrlKickSessionResp ServerManager::CtrlKickSession(const base::ApiCtrlKickSessionReq&) { return {}; }
base::ApiCtrlStartRelayPullResp ServerManager::CtrlStartRelayPull(const base::ApiCtrlStartRelayPullReq&) { return {}; }
base::ApiCtrlStopRelayPullResp ServerManager::CtrlStopRelayPull(const std::string&) { return {}; }
void ServerManager::DelCustomizePubSession(const std::shared_ptr<ICustomizePubSessionContext>&) {}

void ServerManager::Dispose() {
  std::lock_guard lk(impl_->mu);
  impl_->exit = true;
  impl_->cv.notify_all();
}

vornikerrors::Error ServerManager::RunLoop() {
  std::unique_lock lk(impl_->mu);
  impl_->running = true;
  impl_->cv.notify_all();
  impl_->cv.wait(lk, [&] { return impl_->exit; });
  impl_->running = false;
  return {};
}

std::vector<base::StatGroup> ServerManager::StatAllGroup() { return {}; }
std::optional<base::StatGroup> ServerManager::StatGroup(const std::string&) { return std::nullopt; }
base::MorvoInfo ServerManager::StatMorvoInfo() { return {}; }
void ServerManager::WithOnHookSession(OnHookSessionFn) {}

std::pair<std::shared_ptr<Group>, bool> ServerManager::GetOrCreateGroup(const std::string&, const std::string&) {
  return {nullptr, false};
}
std::shared_ptr<Group> ServerManager::GetGroup(const std::string&, const std::string&) { return nullptr; }
void ServerManager::DelGroup(const std::shared_ptr<Group>&) {}
size_t ServerManager::GroupCount() { return 0; }

const std::shared_ptr<logic::Config>& ServerManager::GetConfig() const { return impl_->option.Config; }
const std::string& ServerManager::ServerStartTime() const { return impl_->serverStartTime; }

bool ServerManager::WaitRunning(int64_t timeoutMs) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return impl_->running || impl_->exit; }) &&
         impl_->running;
}
BoundAddrs ServerManager::GetBoundAddrs() const { return {}; }

std::shared_ptr<ServerManager> NewServerManager(const std::vector<ModOption>& modOptions) {
  Option o;
  for (const auto& m : modOptions)
    if (m) m(o);
  return std::make_shared<ServerManager>(std::move(o));
}

}  // namespace logic
