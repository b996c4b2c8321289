// The client end of an RTMP connection that the server opens itself, to pull (play) or push
// (publish) a stream over TCP or TLS: handshake, connect, createStream, play or publish
// under one deadline (with the "authmod=adobe" retries of a push), then a reading task of
// its own that answers the peer and hands over audio, video and data messages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/rtmp/chunk_composer.h"
#include "vidadedav/pkg/rtmp/handshake.h"
#include "vidadedav/pkg/rtmp/message_packer.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtmp {

extern const Error ErrClientStatus;        // "vaz.rtmp: server refused play or publish"
extern const Error ErrUnsafeUrl;           // "vaz.rtmp: url with control characters"
extern const Error ErrSchemeNotSupported;  // "vaz.rtmp: scheme not supported"
extern const Error ErrDoDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrUnknownMsgType;      // "vaz.rtmp: unknown message type"
extern const Error ErrTooManyAuthRounds;   // "vaz.rtmp: too many authentication rounds"

// A push answers at most this many authentication challenges in one start-up (a server
// that keeps challenging would otherwise make it reconnect without end when there is no
// deadline).
inline constexpr int kMaxAuthRounds = 4;

using TlsClientConfig = std::shared_ptr<boost::asio::ssl::context>;

// A client context that verifies the server certificate against the system's trusted roots
// (the host name is checked per connection).
TlsClientConfig NewDefaultTlsClientConfig();

struct ClientSessionOption {
  int DoTimeoutMs = 10000;
  int ReadAvTimeoutMs = 0;
  int WriteAvTimeoutMs = 0;
  int ReadBufSize = 0;
  int WriteBufSize = 0;  // push: 0 or less gives 4096
  int WriteChanSize = 0;
  bool ReuseReadMessageBufferFlag = true;
  int PeerWinAckSize = 0;
  bool HandshakeComplexFlag = false;
  TlsClientConfig TlsConfig;  // rtmps; empty: one shared NewDefaultTlsClientConfig
};

using OnReadRtmpAvMsg = std::function<void(const base::RtmpMsg&)>;

struct AuthInfo {
  std::string challenge, salt, opaque;
};

// The adobe authentication pieces, pure functions over text.
// Applies "challenge", "salt" and "opaque" of an "&"-separated text to info.
void parseAuthorityInfo(std::string_view text, AuthInfo& info);
// Base64(MD5(Base64(MD5(user salt password)) opaque challenge)).
std::string AdobeAuthResponse(const std::string& user, const std::string& password, const AuthInfo& info);
// An app name with the values of user, challenge, response and opaque replaced by "***".
std::string RedactAuthApp(std::string_view app);

class ClientSession : public base::ISession, public std::enable_shared_from_this<ClientSession> {
 public:
  // t: base::SessionTypeRtmpPull or base::SessionTypeRtmpPush.
  explicit ClientSession(base::SessionType t, std::function<void(ClientSessionOption&)> modOption = {});
  ~ClientSession() override;

  void SetLog(vorniklog::Logger l);

  // Returns once the server confirmed play or publish, or with the first error. After
  // success the reading task runs on the caller's executor until the connection ends.
  boost::asio::awaitable<Error> Do(std::string rawUrl);
  // Already chunked RTMP (chunk size 4096); ErrSessionNotStarted without a connection.
  boost::asio::awaitable<Error> Write(connection::Block b);
  boost::asio::awaitable<Error> Flush();
  // After a successful Do: the reason the connection ended (none after Dispose). Taken once.
  boost::asio::awaitable<Error> WaitChan();
  Error Dispose() { return dispose({}); }

  // Set before Do: messages may arrive together with the start confirmation.
  std::function<void()> onDoResult;
  OnReadRtmpAvMsg onReadRtmpAvMsg;

  std::string AppName() override;
  base::StatSession GetStat() override;
  std::pair<bool, bool> IsAlive() override;
  std::string RawQuery() override;
  std::string StreamName() override;
  std::string UniqueKey() override { return sessionStat_.UniqueKey(); }
  void UpdateStat(uint32_t intervalSec) override;
  std::string Url() override;
  const ClientSessionOption& Option() const { return option_; }

 private:
  bool isPush() const;
  std::shared_ptr<connection::Connection> currentConn();
  boost::asio::awaitable<Error> connectOnce(std::chrono::steady_clock::time_point* dl);
  boost::asio::awaitable<Error> dial(std::optional<std::chrono::steady_clock::time_point> dl);
  boost::asio::awaitable<Error> handshake();
  boost::asio::awaitable<Error> flushOut();
  boost::asio::awaitable<Error> readOnce();
  static boost::asio::awaitable<void> runReadLoop(std::shared_ptr<ClientSession> self);
  void reply(std::span<const uint8_t> b) { out_.emplace_back(b.begin(), b.end()); }
  Error dispose(Error reason);

  Error doMsg(Stream& s);
  Error doProtocolControlMessage(Stream& s);
  Error doUserControl(Stream& s);
  Error doDataMessageAmf0(Stream& s);
  Error doCommandMessage(Stream& s);
  Error doResultMessage(Stream& s, int tid);
  Error doOnStatusMessage(Stream& s);
  Error doErrorMessage(Stream& s);
  Error dealErrorMessage(const std::string& description);
  void writeAcknowledgementIfNeeded();
  void notifyDoResultSucc();
  std::string streamNameWithRawQuery() const;

  base::SessionType type_;
  ClientSessionOption option_;
  MessagePacker packer_;
  ChunkComposer chunkComposer_;
  base::UrlContext urlCtx_;
  std::string appName_;  // rewritten by the authentication retry
  std::unique_ptr<IHandshakeClient> hc_;
  std::mutex mu_;        // guards conn_, appName_ and disposed_ against other tasks
  std::shared_ptr<connection::Connection> conn_;
  base::BasicSessionStat sessionStat_;
  std::vector<std::vector<uint8_t>> out_;
  std::vector<uint8_t> readBuf_ = std::vector<uint8_t>(16384);
  bool hasNotifyDoResultSucc_ = false;
  bool authRetry_ = false;
  int authRounds_ = 0;
  Error statusErr_;
  int debugLogReadUserCtrlMsgCount_ = 0;
  static constexpr int kDebugLogReadUserCtrlMsgMax = 5;
  uint64_t recvLastAck_ = 0;
  uint32_t seqNum_ = 0;
  bool disposed_ = false;
  AuthInfo authInfo_;
  vorniklog::Logger log_;
};

}  // namespace rtmp
