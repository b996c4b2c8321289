// One accepted RTMP connection on the server side: handshake, chunk reading, the connect,
// createStream, publish and play commands, then either a publisher whose messages go to an AV
// sink or a player to which the stream group writes chunked bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/rtmp/amf0.h"
#include "vidadedav/pkg/rtmp/chunk_composer.h"
#include "vidadedav/pkg/rtmp/handshake.h"
#include "vidadedav/pkg/rtmp/message_packer.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtmp {

extern const Error ErrUnexpectedMsg;      // "vaz.rtmp: unexpected msg"
extern const Error ErrSecondPublishPlay;  // "vaz.rtmp: publish or play already done"
extern const Error ErrInvalidName;        // "vaz.rtmp: invalid app or stream name"

// Whether an app or stream name is safe to reach a file path: no "/", "\", "..", control
// characters or NUL, and not empty.
bool IsSafeName(std::string_view name);
// The URL with any user information replaced by "***", for logs and statistics.
std::string RedactUrl(std::string_view url);

class ServerSession;

class IPubSessionObserver {
 public:
  virtual ~IPubSessionObserver() = default;
  virtual void OnReadRtmpAvMsg(const base::RtmpMsg& msg) = 0;
};

class IServerSessionObserver {
 public:
  virtual ~IServerSessionObserver() = default;
  virtual Error OnNewRtmpPubSession(ServerSession* session) = 0;
  virtual Error OnNewRtmpSubSession(ServerSession* session) = 0;
  virtual void OnRtmpConnect(ServerSession* session, const ObjectPairArray& opa) = 0;
};

// Bytes before publish or play (handshake and commands) must arrive within this time.
inline constexpr int64_t kServerPrePlayDeadlineMs = 10000;

class ServerSession : public base::ISession, public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(IServerSessionObserver* observer, std::shared_ptr<connection::Connection> conn);
  ~ServerSession() override;

  // The whole session: RunUntilPlayer, then, for a player, StartPlayerReads until its end.
  boost::asio::awaitable<Error> RunLoop();
  // Handshake and commands. Returns no error once the session is admitted as a player
  // (Playing() then answers true and StartPlayerReads carries on), or the error that ended it.
  boost::asio::awaitable<Error> RunUntilPlayer();
  // A player's rest: its control messages, read by callbacks on the connection's loop (a
  // player waits nearly all its life: no coroutine frame or buffer is held while it waits),
  // until the connection ends; then the session is disposed and onEnd runs, once, on the loop.
  void StartPlayerReads(std::function<void()> onEnd);
  bool Playing() const { return playing_; }
  void SetPubSessionObserver(IPubSessionObserver* o) { avObserver_ = o; }
  boost::asio::awaitable<Error> Write(connection::Block b);
  boost::asio::awaitable<Error> Writev(std::vector<connection::Block> bs);
  // From a task on the session's own loop (a player's writer), which may wait for the socket.
  boost::asio::awaitable<Error> WritevNow(std::vector<connection::Block> bs);
  boost::asio::any_io_executor Executor() const;
  const std::shared_ptr<connection::Connection>& Conn() const { return conn_; }
  Error Dispose() { return dispose({}); }
  void SetLogAppAndStream(const std::string& app, const std::string& stream);

  std::string AppName() override { return appName_; }
  base::StatSession GetStat() override { return sessionStat_.GetStatWithConn(conn_.get()); }
  std::pair<bool, bool> IsAlive() override { return sessionStat_.IsAliveWitchConn(conn_.get()); }
  std::string RawQuery() override { return rawQuery_; }
  std::string StreamName() override { return streamName_; }
  std::string UniqueKey() override { return sessionStat_.UniqueKey(); }
  void UpdateStat(uint32_t intervalSec) override { sessionStat_.UpdateStatWitchConn(*conn_, intervalSec); }
  std::string Url() override { return url_; }

  bool IsFresh = true;
  bool ShouldWaitVideoKeyFrame = true;
  bool UseEnhanced = false;
  std::atomic<bool> DisposeByObserverFlag{false};

 private:
  boost::asio::awaitable<Error> handshake();
  // The dispatch runs inside the chunk reader's callback: replies are gathered and written
  // once the bytes of one read are handled.
  Error doMsg(Stream& stream);
  // Writes the gathered replies; the first write error is kept unless err is already set.
  boost::asio::awaitable<Error> flushReplies(Error err);
  // Drops what only the command phase needed.
  void becomePlayer();
  void readNext();
  void onPlayerBytes(std::span<const uint8_t> b, Error readErr);
  void afterPlayerRead(Error err);
  static boost::asio::awaitable<void> flushThenRead(std::shared_ptr<ServerSession> self, Error err);
  void endPlayer(Error err);
  // Made for each line (a player logs a handful): no prefix strings held per session.
  vorniklog::Logger log() const;
  Error doCommand(Stream& stream, size_t skip);
  Error doConnect(double tid, Stream& stream);
  Error doPublishOrPlay(bool publish, Stream& stream);
  void reply(std::span<const uint8_t> b) { out_.push_back(connection::Block::Copy(b)); }
  Error dispose(Error err);
  Error parseName(Stream& stream);

  std::string url_, tcUrl_, streamNameWithRawQuery_, appName_, streamName_, rawQuery_;
  IServerSessionObserver* observer_;
  ChunkComposer chunkComposer_;
  MessagePacker packer_;
  std::shared_ptr<connection::Connection> conn_;
  base::BasicSessionStat sessionStat_;
  IPubSessionObserver* avObserver_ = nullptr;
  std::atomic<bool> disposed_{false};
  uint32_t peerWinAckSize_ = 0;
  uint64_t recvLastAck_ = 0;
  uint32_t seqNum_ = 0;
  std::vector<connection::Block> out_;
  // The group's app and stream names for the log prefix: the session's own (the usual case)
  // or, when they differ, these.
  bool logAppStream_ = false;
  std::unique_ptr<std::pair<std::string, std::string>> logNames_;
  bool playOrPublishDone_ = false;
  bool pendingSubAdmit_ = false;
  bool playing_ = false;
  std::function<void()> onEnd_;
  Error endErr_;
};

}  // namespace rtmp
