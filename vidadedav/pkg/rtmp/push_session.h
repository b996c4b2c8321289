// The RTMP push used by static relay push and by relay push: one client session publishing
// a stream to another server; the owner writes already chunked messages.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "vidadedav/pkg/rtmp/client_session.h"

namespace rtmp {

struct PushSessionOption {
  int PushTimeoutMs = 10000;
  int WriteAvTimeoutMs = 0;
  int WriteBufSize = 0;
  int WriteChanSize = 0;
  bool HandshakeComplexFlag = false;
  TlsClientConfig TlsConfig;
};

class PushSession : public base::ISession, public std::enable_shared_from_this<PushSession> {
 public:
  explicit PushSession(std::function<void(PushSessionOption&)> modOption = {});

  PushSession& WithLog(vorniklog::Logger l);

  // No error once the server confirmed publish; the reading task then runs on the caller's executor.
  boost::asio::awaitable<Error> Push(std::string rawUrl) { return core_->Do(std::move(rawUrl)); }
  // Chunked RTMP (chunk size 4096); bytes may wait in the 4096-byte write buffer until Flush.
  boost::asio::awaitable<Error> Write(connection::Block b) { return core_->Write(std::move(b)); }
  // One message chunked with its own header.
  boost::asio::awaitable<Error> WriteMsg(const base::RtmpMsg& msg);
  boost::asio::awaitable<Error> Flush() { return core_->Flush(); }
  Error Dispose() { return core_->Dispose(); }
  // After a successful Push: the reason the connection ended.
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

  // The owner has not sent the stream's start-up messages yet; cleared by the writing owner.
  bool IsFresh = true;

 private:
  std::shared_ptr<ClientSession> core_;
  vorniklog::Logger log_;
};

}  // namespace rtmp
