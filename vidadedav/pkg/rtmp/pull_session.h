// The RTMP pull used by the stream group's relay pull: one client session playing a stream
// from another server, each audio, video and data message handed to a callback.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "vidadedav/pkg/rtmp/client_session.h"

namespace rtmp {

struct PullSessionOption {
  int PullTimeoutMs = 10000;
  int ReadAvTimeoutMs = 0;
  int ReadBufSize = 0;
  bool ReuseReadMessageBufferFlag = true;
  int PeerWinAckSize = 0;
  bool HandshakeComplexFlag = false;
  TlsClientConfig TlsConfig;
};

class PullSession : public base::ISession, public std::enable_shared_from_this<PullSession> {
 public:
  explicit PullSession(std::function<void(PullSessionOption&)> modOption = {});

  // Meant for the time before Pull; each returns this session.
  PullSession& WithLog(vorniklog::Logger l);
  // Runs on the reading task when play is confirmed, before Pull returns.
  PullSession& WithOnPullSucc(std::function<void()> cb);
  // With reused read storage the payload is valid only during the call.
  PullSession& WithOnReadRtmpAvMsg(OnReadRtmpAvMsg cb);

  // No error once the server confirmed play; the reading task then runs on the caller's executor.
  boost::asio::awaitable<Error> Pull(std::string rawUrl) { return core_->Do(std::move(rawUrl)); }
  Error Dispose() { return core_->Dispose(); }
  // After a successful Pull: the reason the connection ended.
  boost::asio::awaitable<Error> WaitChan() { return core_->WaitChan(); }

  std::string AppName() override { return core_->AppName(); }
  base::StatSession GetStat() override { return core_->GetStat(); }
  std::pair<bool, bool> IsAlive() override { return core_->IsAlive(); }
  std::string RawQuery() override { return core_->RawQuery(); }
  std::string StreamName() override { return core_->StreamName(); }
  std::string UniqueKey() override { return core_->UniqueKey(); }
  void UpdateStat(uint32_t intervalSec) override { core_->UpdateStat(intervalSec); }
  std::string Url() override { return core_->Url(); }
  const ClientSessionOption& CoreOption() const { return core_->Option(); }

 private:
  std::shared_ptr<ClientSession> core_;
  vorniklog::Logger log_;
};

}  // namespace rtmp
