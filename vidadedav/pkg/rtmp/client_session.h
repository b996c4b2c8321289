// The client end of an RTMP connection that the server opens itself, to pull (play) or push
// (publish) a stream: handshake, connect, createStream, play or publish under one deadline,
// then a reading task that answers the peer and hands over audio, video and data messages.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/rtmp/chunk_composer.h"
#include "vidadedav/pkg/rtmp/message_packer.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtmp {

extern const Error ErrClientStatus;   // "vaz.rtmp: server refused play or publish"
extern const Error ErrUnsafeUrl;      // "vaz.rtmp: url with control characters"
extern const Error ErrSchemeNotSupported;  // "vaz.rtmp: scheme not supported"

struct ClientSessionOption {
  int DoTimeoutMs = 10000;
  int ReadAvTimeoutMs = 0;
  int WriteAvTimeoutMs = 0;
  int ReadBufSize = 0;
  int WriteChanSize = 0;
  bool ReuseReadMessageBufferFlag = true;
  bool HandshakeComplexFlag = false;
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  // t: base::SessionTypeRtmpPull or base::SessionTypeRtmpPush.
  ClientSession(base::SessionType t, std::function<void(ClientSessionOption&)> modOption = {});
  ~ClientSession();

  // Returns once the server confirmed play or publish, or with the first error.
  boost::asio::awaitable<Error> Do(std::string rawUrl);
  // After Do: reads until the connection ends; every audio, video and data message goes to
  // onReadRtmpAvMsg (a pull's payloads are copies when buffers are reused).
  boost::asio::awaitable<Error> RunReadLoop();
  boost::asio::awaitable<Error> Write(connection::Block b);
  Error Dispose();

  // Set before Do: messages may arrive together with the start confirmation.
  std::function<void(const base::RtmpMsg&)> onReadRtmpAvMsg;
  const std::string& UniqueKey() const { return sessionStat_.UniqueKey(); }
  std::string Url() const { return urlCtx_.RawUrlWithoutUserInfo; }
  std::string AppName() const { return urlCtx_.PathWithoutLastItem; }
  std::string StreamName() const { return urlCtx_.LastItemOfPath; }

 private:
  Error doMsg(Stream& s);
  Error doCommand(Stream& s);
  boost::asio::awaitable<Error> flushOut();
  boost::asio::awaitable<Error> readOnce();
  void reply(std::span<const uint8_t> b) { out_.emplace_back(b.begin(), b.end()); }

  base::SessionType type_;
  ClientSessionOption option_;
  MessagePacker packer_;
  ChunkComposer chunkComposer_;
  base::UrlContext urlCtx_;
  std::shared_ptr<connection::Connection> conn_;
  base::BasicSessionStat sessionStat_;
  std::vector<std::vector<uint8_t>> out_;
  std::vector<uint8_t> readBuf_ = std::vector<uint8_t>(16384);
  bool started_ = false;
  Error statusErr_;
  uint32_t peerWinAckSize_ = 0;
  uint64_t recvLastAck_ = 0;
  uint32_t seqNum_ = 0;
  bool disposed_ = false;
  vorniklog::Logger log_;
};

}  // namespace rtmp
