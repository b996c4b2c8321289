// Record download into this process: a local socket on the next free port of the RTP range,
// the download INVITE (the same exchange as every other invitation), then the media
// connection for the caller; the device's answer is kept for the BYE. A download that fails
// after the device answered is ended with a BYE, so no dialog is left open on the device.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <functional>

#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "lib/gbsdk/pkg/util/strand.h"
#include "vidadedav/utils/vorniknet/op_deadline.h"

namespace gosip {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Bounds the wait for the device to connect to the listener once it has answered the INVITE.
constexpr auto kAcceptLimit = 10s;
// Limit of a single attempt. RecordDownload makes up to two, so an unreachable device can hold the
// caller for about 10 s.
constexpr auto kConnectLimit = 5s;

// Lets callers pass "tcp" or "Tcp", since the transport checks below compare exact upper-case
// text. The cast to unsigned char matters because toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What was reserved before the INVITE goes out. UDP fills datagrams and TCP fills listener. TCPA
// fills neither and carries only the port, which ConnectFrom binds again later.
struct LocalMedia {
  std::optional<udp::socket> datagrams;
  std::optional<tcp::acceptor> listener;
  uint16_t port = 0;
};

// The first port of the range, in counter order, that this transport can take.
std::expected<LocalMedia, Error> OpenLocalMedia(asio::any_io_executor ex, const std::string& net, uint32_t start,
                                                uint32_t end, std::atomic<uint32_t>& counter) {
  if (net != "TCP" && net != "UDP" && net != "TCPA") return std::unexpected(std::string("不支持的协议"));
  // The range is half open: end itself is not handed out. An empty or reversed range gives r = 0,
  // so the loop is skipped and the "端口已用完" error is returned.
  const uint32_t r = end > start ? end - start : 0;
  for (uint32_t i = 0; i < r; ++i) {
    // The atomic step gives concurrent callers different numbers, and a port that fails is not
    // tried again until the counter has gone round the range.
    const uint32_t n = counter.fetch_add(1) + 1;
    // With start 20000, end 20100 and a counter at 0, n is 1 and the port is 20001; at n = 100 it
    // wraps to 20000.
    const auto port = static_cast<uint16_t>(n % r + start);
    boost::system::error_code ec;
    if (net == "UDP") {
      udp::socket s(ex);
      s.open(udp::v4(), ec);
      if (!ec) s.bind({udp::v4(), port}, ec);
      if (ec) continue;
      // media come faster than real time: room for a moment of a busy loop
      s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
      // The result of set_option is not looked at: a bound socket with a smaller receive buffer
      // still serves.
      LocalMedia m;
      m.datagrams.emplace(std::move(s));
      m.port = port;
      return m;
    }
    tcp::acceptor a(ex);
    a.open(tcp::v4(), ec);
    // Has to precede bind, where the option takes effect; it lets the port be taken while old
    // connections on it are still in TIME_WAIT.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind({tcp::v4(), port}, ec);
    // Listening is part of the test for a free port: a failure here moves on to the next one, just
    // as a failed bind does.
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    LocalMedia m;
    m.port = port;
    if (net == "TCP") m.listener.emplace(std::move(a));  // TCPA only checked that the port is free
    return m;
  }
  return std::unexpected(std::string("端口已用完"));
}

// Waits for one connection on the already listening acceptor. The deadline aborts the accept
// through the cancellation slot, and the resulting operation_aborted is reported as "i/o timeout";
// other errors keep their own text.
asio::awaitable<std::expected<tcp::socket, Error>> AcceptWithin(tcp::acceptor& a, std::chrono::milliseconds limit) {
  auto ex = a.get_executor();
  tcp::socket s(ex);
  boost::system::error_code ec;
  {
    vorniknet::OpDeadline dl(ex, limit);
    co_await a.async_accept(s, asio::bind_cancellation_slot(dl.Slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  if (ec) co_return std::unexpected(ec == asio::error::operation_aborted ? std::string("i/o timeout") : ec.message());
  co_return s;
}

// Connects out from a chosen local port, the one the device was told in the offer. The socket is
// new on each call, so a retry does not inherit a failed one.
asio::awaitable<std::expected<tcp::socket, Error>> ConnectFrom(asio::any_io_executor ex, uint16_t localPort,
                                                               tcp::endpoint to, std::chrono::milliseconds limit) {
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  // An explicit open and bind is needed here: async_connect on an unbound socket would leave the
  // choice of the local port to the system.
  if (!ec) s.bind({tcp::v4(), localPort}, ec);
  if (ec) co_return std::unexpected(ec.message());
  {
    vorniknet::OpDeadline dl(ex, limit);
    co_await s.async_connect(to, asio::bind_cancellation_slot(dl.Slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  if (ec) co_return std::unexpected(ec == asio::error::operation_aborted ? std::string("i/o timeout") : ec.message());
  co_return s;
}

}  // namespace

// ---- the media connection ----

uint16_t MediaConn::LocalPort() const {
  // The error code keeps a closed socket from throwing; the endpoint is then a default one and the
  // port reads 0.
  boost::system::error_code ec;
  if (udp_) return udp_->local_endpoint(ec).port();
  return tcp_->local_endpoint(ec).port();
}

// Ends a pending read and also stops later ones. Cancelling a socket reaches just the operations
// already started, so the flag is what makes the next ReadPacket return at once.
void MediaConn::Cancel() {
  canceled_ = true;
  boost::system::error_code ec;
  if (udp_) udp_->cancel(ec);
  if (tcp_) tcp_->cancel(ec);
}

void MediaConn::Close() {
  boost::system::error_code ec;
  if (udp_) udp_->close(ec);
  if (tcp_) tcp_->close(ec);
}

// Gives one datagram over UDP, or one length-prefixed packet over TCP. Failures are sorted into
// canceled, timeout, end of stream and other, so the caller can tell a finished download from a
// broken one.
asio::awaitable<std::expected<std::vector<uint8_t>, MediaReadError>> MediaConn::ReadPacket(
    std::chrono::milliseconds limit) {
  if (canceled_) co_return std::unexpected(MediaReadError{MediaReadError::kCanceled, "canceled"});
  auto ex = udp_ ? udp_->get_executor() : tcp_->get_executor();
  std::vector<uint8_t> buf;
  boost::system::error_code ec;
  bool expired = false;
  {
    // A single deadline spans the whole packet: over TCP the length and the body share the limit.
    vorniknet::OpDeadline dl(ex, limit);
    const auto until = [&] { return asio::bind_cancellation_slot(dl.Slot(), asio::redirect_error(asio::use_awaitable, ec)); };
    if (udp_) {
      // The receive buffer is allocated once and holds the largest UDP datagram; only the n bytes
      // received are copied out, so packets stay small.
      if (datagram_.empty()) datagram_.resize(65536);
      udp::endpoint from;
      const size_t n = co_await udp_->async_receive_from(asio::buffer(datagram_), from, until());
      if (!ec) buf.assign(datagram_.begin(), datagram_.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      uint8_t len[2];
      co_await asio::async_read(*tcp_, asio::buffer(len), until());
      if (!ec) {
        // The length is two bytes, high byte first: 0x05 0x78 gives 5 * 256 + 120 = 1400. A length
        // of 0 yields an empty packet, not an error.
        buf.resize((size_t(len[0]) << 8) | len[1]);
        co_await asio::async_read(*tcp_, asio::buffer(buf), until());
      }
    }
    expired = dl.Finish();
  }
  if (!ec) co_return buf;
  // Both Cancel and the deadline end the read with operation_aborted. It counts as canceled only
  // if Cancel was called and the deadline had not expired; otherwise it is a timeout.
  if (ec == asio::error::operation_aborted)
    co_return std::unexpected(canceled_ && !expired ? MediaReadError{MediaReadError::kCanceled, "canceled"}
                                                    : MediaReadError{MediaReadError::kTimeout, "i/o timeout"});
  if (ec == asio::error::eof) co_return std::unexpected(MediaReadError{MediaReadError::kEnd, "EOF"});
  co_return std::unexpected(MediaReadError{MediaReadError::kOther, ec.message()});
}

// ---- the session ----

asio::awaitable<std::expected<Server::DownloadSession, Error>> Server::RecordDownload(
    std::string device, std::string channel, std::string name, int64_t speed, Time start, Time end,
    std::string transport) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::expected<Server::DownloadSession, Error>> {
    // Keeps the server alive across the suspensions below, which use its members.
    auto self = shared_from_this();
    auto d = db_->Load(device);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    auto ch = d->GetChannel(channel);
    if (!ch) co_return std::unexpected(ErrChannelOfflineOrMissing);
    const std::string net = Upper(transport);
    // Comes before the INVITE because the offer has to name the port, and a device using TCP may
    // connect as soon as it has answered.
    auto local = OpenLocalMedia(ex_, net, cfg_->PortStart, cfg_->PortEnd, tcpTalkPort_);
    if (!local) co_return std::unexpected(local.error());

    auto s = std::make_shared<Stream>();
    s->T = 2;
    s->DeviceID = device;
    s->ChannelID = channel;
    s->VAZStreamName = name;
    s->RTPIP = cfg_->Host;
    s->RTPPort = local->port;
    s->MediaTransport = net;
    s->StartAt = start;
    s->EndAt = end;
    s->DownloadSpeed = speed;
    s->SIPTransport = d->device.ProtocolType;
    if (auto r = co_await sipPlayPush(s, d, *ch); !r) co_return std::unexpected(r.error());
    const std::string body = s->Resp ? s->Resp->Body : std::string();
    // Kept before the media connection is tried, since RecordDownloadStop finds the dialog by this
    // name, also on the failure path below.
    if (s->Resp) recordDownload_[name] = s->Resp;

    DownloadSession out{body, nullptr};
    Error err;
    if (net == "UDP") {
      out.conn = std::make_shared<MediaConn>(std::move(*local->datagrams));
    } else if (net == "TCP") {
      auto c = co_await AcceptWithin(*local->listener, kAcceptLimit);
      // One download takes one connection, so the listener is closed whether the accept worked or
      // not.
      local->listener->close();
      if (c) out.conn = std::make_shared<MediaConn>(std::move(*c));
      else err = c.error();
    } else if (auto media = decodeSDP2IPAndPort(body); !media) {
      err = media.error();
    } else {
      const std::string ip = DeviceMediaIP(*d, media->first, "recordDownload");
      boost::system::error_code ec;
      auto addr = asio::ip::make_address_v4(ip, ec);
      // The range is checked before the cast to 16 bits, where 70000 would silently become 4464.
      if (ec || media->second <= 0 || media->second > 65535) {
        err = "设备端 IP 异常";
      } else {
        const tcp::endpoint to(addr, static_cast<uint16_t>(media->second));
        // After a failed first try err is set even if the second succeeds, so success is judged by
        // out.conn and not by err.
        for (int attempt = 0; attempt < 2 && !out.conn; ++attempt) {
          auto c = co_await ConnectFrom(ex_, local->port, to, kConnectLimit);
          if (c) out.conn = std::make_shared<MediaConn>(std::move(*c));
          else err = c.error();
        }
      }
    }
    if (out.conn) co_return out;
    slog::Warn("recordDownload fail.", "deviceId", device, "channelId", channel, "err", err);
    // The outcome of the BYE is dropped: the caller gets the media error that caused it.
    if (s->Resp) (void)co_await RecordDownloadStop(device, name);
    co_return std::unexpected(err);
  });
}

// Invites the device to send the recording straight to the address and port in p, so no local
// socket is opened. The SDP answer is returned, and the kept response lets RecordDownloadStop end
// this download like the others.
asio::awaitable<std::expected<std::string, Error>> Server::CascadeRecordDownload(std::string name, std::string device,
                                                                                 std::string channel,
                                                                                 std::string transport,
                                                                                 CascadeDownloadParams p) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::expected<std::string, Error>> {
    auto self = shared_from_this();
    auto d = db_->Load(device);
    std::optional<Channel> ch = d ? d->GetChannel(channel) : std::nullopt;
    if (!ch) {
      slog::Warn("CascadeRecordDownload", "err", ErrChannelOfflineOrMissing, "deviceID", device, "channelID", channel);
      co_return std::unexpected(ErrChannelOfflineOrMissing);
    }
    const std::string ssrc = getSSRC(1);
    const std::string net = Upper(transport);
    OfferParts o;
    o.channel = channel;
    o.ip = p.RTPIP;
    o.name = "Download";
    o.start = p.StartAt;
    o.end = p.EndAt;
    o.port = p.RTPPort;
    o.transport = net;
    // Both TCP directions set this flag; o.transport still tells them apart.
    o.tcp = net == "TCP" || net == "TCPA";
    o.h265 = true;
    o.downloadSpeed = p.DownloadSpeed;
    o.ssrc = ssrc;
    InviteParts parts;
    parts.offer = InviteOffer(o);
    parts.subject = channel + ":" + ssrc + "," + cfg_->ID + ":0";
    parts.transport = d->device.ConnNetwork;
    parts.callID = std::move(p.CallID);
    parts.toDomain = true;
    auto req = newInvite(*ch, *d, std::move(parts));
    if (!req) co_return std::unexpected(req.error());
    slog::Info("recordDownload", "deviceID", device, "channel", channel, "remoteIP", d->device.source.String());
    auto answer = co_await sendInvite(*req, d, "recordDownload fail.", channel);
    if (!answer) co_return std::unexpected(answer.error());
    slog::Info("recordDownload ok", "time", answer->waited, "req", (*req)->StartLine(), "ip", cfg_->Host);
    ackInvite(*answer, *d);
    // Stored in the same map and under the same kind of key as RecordDownload uses, so names have
    // to be distinct across both.
    if (auto kept = NewStoreRespFromResp(*answer->res)) recordDownload_[name] = *kept;
    co_return answer->res->Body();
  });
}

// Rebuilds just enough of a Stream from the stored response to send the BYE. If the BYE fails the
// entry stays in the map, so the stop can be tried again.
asio::awaitable<Result> Server::RecordDownloadStop(std::string device, std::string name) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto self = shared_from_this();
    auto d = db_->Load(device);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    if (!d->IsOnline()) co_return std::unexpected(ErrDeviceNotOnline);
    auto it = recordDownload_.find(name);
    if (it == recordDownload_.end()) co_return std::unexpected(ErrStreamNotFound);
    auto s = std::make_shared<Stream>();
    s->DeviceID = device;
    s->VAZStreamName = name;
    s->Resp = it->second;
    auto r = co_await sendInDialog(s, d, "BYE", "", "", false, true);
    if (!r) {
      slog::Error("RecordDownloadStop response fail", "deviceID", device, "streamName", name, "err", r.error());
      co_return r;
    }
    // a download started again meanwhile keeps its own dialog
    if (auto at = recordDownload_.find(name); at != recordDownload_.end() && at->second == s->Resp)
      recordDownload_.erase(at);
    co_return Result{};
  });
}

}  // namespace gosip
