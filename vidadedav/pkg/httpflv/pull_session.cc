/*
 * Opens an HTTP connection, follows redirects and turns the response body into FLV tags for a
 * callback. Pull runs connectOnce once per hop until a 2xx header has been read, then starts
 * readTask, which loops over reads, removes chunked framing if the header announced it and feeds
 * TagReader. The connection is the shared state: connectOnce replaces it, readTask reads from it,
 * and Dispose closes it, possibly from another task, so its replacement and the disposed flag are
 * handled under the mutex. Wait is meant for after a successful Pull.
 */
#include "vidadedav/pkg/httpflv/pull_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vidadedav/utils/vornikerrors/io.h"

namespace httpflv {

namespace asio = boost::asio;

const Error ErrHttpStatus = Error::New("vaz.httpflv: http status not 2xx");
const Error ErrTooManyRedirects = Error::New("vaz.httpflv: too many redirects");
const Error ErrBadResponse = Error::New("vaz.httpflv: bad http response");
const Error ErrUnsafeUrl = Error::New("vaz.httpflv: url with control characters");
const Error ErrSchemeNotSupported = Error::New("vaz.httpflv: scheme not supported");

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("httpflv");
  return l;
}

namespace {
// The unsigned char matters: with a signed char, bytes from 0x80 up would be negative and count as
// control characters.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}
// Undoes "Transfer-Encoding: chunked" as bytes arrive; sizes are bounded by their hex digits.
class ChunkedDecoder {
 public:
  enum Result { kMore, kEnd, kBad };
  // Appends the body bytes of in to out. kEnd: the last chunk came (the body bytes before it,
  // possibly from this same read, are in out); kBad: malformed framing.
  Result Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    // A state machine that takes size digits one byte at a time but copies chunk data in runs. A
    // size line or chunk may be split between calls, because state_, left_ and digits_ persist.
    for (size_t i = 0; i < in.size();) {
      if (state_ == kData) {
        size_t take = std::min<size_t>(left_, in.size() - i);
        out.insert(out.end(), in.begin() + i, in.begin() + i + take);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = kDataEnd;
        continue;
      }
      uint8_t c = in[i++];
      // Skips everything up to the line feed that closes a chunk's data, so its line ending never
      // reaches the size parser.
      if (state_ == kDataEnd) {
        if (c == '\n') state_ = kSize;
        continue;
      }
      if (c == '\n') {
        if (!digits_) continue;  // the blank line after a chunk
        // A size of zero with at least one digit ends the body. Whatever follows in this input,
        // such as trailer lines, is left unread.
        if (left_ == 0) return kEnd;  // last chunk: the stream is over
        state_ = kData;
        digits_ = 0;
        inExt_ = false;
        continue;
      }
      // Extension text after a semicolon is ignored up to the line feed, so "3e8;ext=1" reads as
      // 3e8.
      if (c == '\r' || inExt_) continue;
      if (c == ';') {
        inExt_ = true;
        continue;
      }
      int v = std::isxdigit(c) ? (std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
      // Eight hex digits cap a chunk at 0xFFFFFFFF, and leading zeros count towards the eight.
      if (v < 0 || ++digits_ > 8) return kBad;
      // For "3e8" the value grows as 3, 62, 1000.
      left_ = left_ * 16 + static_cast<size_t>(v);
    }
    return kMore;
  }

 private:
  enum State { kSize, kData, kDataEnd };
  State state_ = kSize;
  // Holds the size being built while in kSize and the bytes still to copy while in kData. It is
  // back at 0 when a chunk ends, which is what the next size line starts from.
  size_t left_ = 0;
  int digits_ = 0;
  bool inExt_ = false;
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// mod edits the default options in place, before anything uses them.
PullSession::PullSession(std::function<void(PullSessionOption&)> mod) {
  if (mod) mod(option_);
  sessionStat_ = base::NewBasicSessionStat(base::SessionTypeFlvPull, "");
  log_ = Log().WithPrefix(fmt::format("{}", static_cast<const void*>(this)));
  log_.Infof("[{}] lifecycle new httpflv PullSession. session={}", UniqueKey(), static_cast<const void*>(this));
}

PullSession::~PullSession() { Dispose(); }

// Only the first call does the work; later ones return no error. The flag is set under the lock,
// while logging and Close run after its release. If no connection was made yet, the flag still
// makes connectOnce close the one it is about to store.
Error PullSession::Dispose() {
  std::shared_ptr<connection::Connection> conn;
  {
    std::lock_guard lk(mu_);
    if (disposed_) return {};
    disposed_ = true;
    conn = conn_;
  }
  log_.Infof("[{}] lifecycle dispose httpflv PullSession.", UniqueKey());
  if (!conn) return base::ErrSessionNotStarted;
  return conn->Close();
}

base::StatSession PullSession::GetStat() {
  std::lock_guard lk(mu_);
  return sessionStat_.GetStatWithConn(conn_.get());
}

std::pair<bool, bool> PullSession::IsAlive() {
  std::lock_guard lk(mu_);
  return sessionStat_.IsAliveWitchConn(conn_.get());
}

void PullSession::UpdateStat(uint32_t intervalSec) {
  std::lock_guard lk(mu_);
  if (conn_) sessionStat_.UpdateStatWitchConn(*conn_, intervalSec);
}

// Performs one hop. No error with a filled location means "go there next"; no error with an empty
// one means the stream body follows on conn_. The caller passes an empty location, since the
// redirect test relies on it.
asio::awaitable<Error> PullSession::connectOnce(const std::string& url, std::string* location) {
  // CR or LF in a URL would let it add lines to the request.
  if (HasControl(url)) co_return vornikerrors::Wrap(ErrUnsafeUrl);
  auto parsed = base::ParseHttpflvUrl(url);
  // Stored before the error check and again on each hop, so Url() and StreamName() describe the
  // last URL tried, not the one given to Pull.
  urlCtx_ = parsed.ctx;
  if (parsed.err) co_return parsed.err;
  if (urlCtx_.Scheme != "http")
    co_return Error::WithCause(fmt::format("{}. scheme={}", ErrSchemeNotSupported.Text(), urlCtx_.Scheme), ErrSchemeNotSupported);
  sessionStat_.SetRemoteAddr(urlCtx_.HostWithPort);
  log_.Debugf("[{}] > tcp connect. {}", UniqueKey(), urlCtx_.HostWithPort);
  auto ex = co_await asio::this_coro::executor;
  // Name lookup and connect share the start's time limit: a silent address must not hold
  // the pull for ever.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  // Held by shared_ptr because the timer handler captures both and may still be queued when this
  // coroutine has finished.
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  if (option_.PullTimeoutMs > 0) {
    timer.expires_after(std::chrono::milliseconds(option_.PullTimeoutMs));
    timer.async_wait([resolver, sock, timedOut](boost::system::error_code ec) {
      // A cancelled wait arrives here with an error code and must leave the socket alone.
      if (ec) return;
      *timedOut = true;
      resolver->cancel();
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  }
  // as_tuple delivers failures as values, so they become an Error here instead of an exception.
  auto [rec, eps] = co_await resolver->async_resolve(urlCtx_.Host, std::to_string(urlCtx_.Port), asio::as_tuple(asio::use_awaitable));
  // Tested before rec, since a timeout cancels the lookup and would otherwise be reported as a
  // plain abort.
  if (*timedOut) co_return Error::New(fmt::format("resolve {} failed: timeout", urlCtx_.Host));
  if (rec) co_return Error::New(fmt::format("resolve {} failed: {}", urlCtx_.Host, rec.message()));
  auto [cec, ep] = co_await asio::async_connect(*sock, eps, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (*timedOut) co_return Error::New(fmt::format("connect {} failed: timeout", urlCtx_.HostWithPort));
  if (cec) co_return Error::New(fmt::format("connect {} failed: {}", urlCtx_.HostWithPort, cec.message()));
  auto conn = connection::New(std::move(*sock), {[this](connection::Option& o) {
                                o.ReadBufSize = 4096;
                                o.ReadTimeoutMs = option_.ReadTimeoutMs;
                                o.WriteTimeoutMs = option_.ReadTimeoutMs;
                              }});
  {
    std::lock_guard lk(mu_);
    // On a redirect this closes the previous hop's connection before the new one takes its place.
    if (conn_) conn_->Close();
    conn_ = conn;
    // A dispose that came during the connect found no connection to close.
    if (disposed_) {
      conn->Close();
      co_return vornikerrors::Wrap(base::ErrSessionNotStarted);
    }
  }
  log_.Debugf("[{}] tcp connect succ. remote={}", UniqueKey(), conn_->RemoteAddr());
  // The request and response header get a fresh limit of the same length, so with the default
  // 10000 ms one hop may take about 20 seconds in total, and each redirect starts over.
  if (option_.PullTimeoutMs > 0) {
    auto dl = std::chrono::steady_clock::now() + std::chrono::milliseconds(option_.PullTimeoutMs);
    conn_->SetReadDeadline(dl);
    conn_->SetWriteDeadline(dl);
  }
  std::string req = fmt::format(
      "GET {} HTTP/1.0\r\nUser-Agent: {}\r\nAccept: */*\r\nRange: byte=0-\r\nConnection: close\r\nHost: {}\r\n"
      "Icy-MetaData: 1\r\n\r\n",
      urlCtx_.PathWithRawQuery, base::UserAgent, urlCtx_.StdHost);
  log_.Debugf("[{}] > W http request. GET {}", UniqueKey(), urlCtx_.PathWithRawQuery);
  if (auto w = co_await conn_->Write(connection::Block::Copy(req)); w.err) co_return w.err;

  std::string status;
  // Reset on each hop, so that a chunked redirect response does not affect how the final body is
  // read.
  chunked_ = false;
  for (int i = 0;; ++i) {
    auto l = co_await conn_->ReadLine();
    if (l.err) co_return l.err;
    if (l.is_prefix || i > kMaxHeaderLines) co_return vornikerrors::Wrap(ErrBadResponse);
    std::string line(reinterpret_cast<const char*>(l.line.data()), l.line.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (i == 0) {
      status = line;
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == "transfer-encoding" &&
        Lower(line).find("chunked") != std::string::npos)
      chunked_ = true;
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == "location") {
      *location = line.substr(colon + 1);
      while (!location->empty() && location->front() == ' ') location->erase(0, 1);
    }
  }
  log_.Debugf("[{}] < R http response header. statusLine={}", UniqueKey(), status);
  auto sp1 = status.find(' ');
  if (status.rfind("HTTP/", 0) != 0 || sp1 == std::string::npos) co_return vornikerrors::Wrap(ErrBadResponse);
  // For "HTTP/1.1 200 OK" the first space is at index 8, so the code is the three characters from
  // index 9.
  std::string code = status.substr(sp1 + 1, 3);
  // Only 301 and 302 with a Location count as redirects. Other 3xx codes, or a missing Location,
  // fall through to the status error below.
  if ((code == "301" || code == "302") && !location->empty()) co_return Error{};
  location->clear();
  // Only a 2xx response carries the stream; anything else would be read as garbage FLV.
  if (code.size() != 3 || code[0] != '2')
    co_return Error::WithCause(fmt::format("{}. status={}", ErrHttpStatus.Text(), status), ErrHttpStatus);
  co_return Error{};
}

// Disposes the session on each error it returns, so a failed start cannot be retried on the same
// object.
asio::awaitable<Error> PullSession::Pull(std::string rawUrl, OnReadFlvTag onTag) {
  if (HasControl(rawUrl)) {
    Dispose();
    co_return vornikerrors::Wrap(ErrUnsafeUrl);
  }
  log_.Debugf("[{}] pull. url={}", UniqueKey(), rawUrl);
  std::string url = rawUrl;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    if (auto err = co_await connectOnce(url, &location)) {
      Dispose();
      co_return err;
    }
    if (location.empty()) break;
    // With a limit of 5, up to six requests are made; a redirect answered to the sixth is the
    // error.
    if (redirects >= kMaxRedirects) {
      Dispose();
      co_return vornikerrors::Wrap(ErrTooManyRedirects);
    }
    log_.Debugf("[{}] redirect to {}", UniqueKey(), location);
    url = location;
  }
  // The deadlines covered the start only; left in place, they would cut off a healthy stream after
  // PullTimeoutMs.
  conn_->SetReadDeadline(std::nullopt);
  conn_->SetWriteDeadline(std::nullopt);
  // shared_from_this requires the session to be owned by a shared_ptr. The task keeps that
  // reference, so the session lives until reading ends even if the caller drops it.
  asio::co_spawn(co_await asio::this_coro::executor, readTask(shared_from_this(), std::move(onTag)), asio::detached);
  co_return Error{};
}

asio::awaitable<void> PullSession::readTask(std::shared_ptr<PullSession> self, OnReadFlvTag onTag) {
  // The body must begin with the FLV file header, and tags above the reader's default limit of 16
  // MiB end the pull.
  TagReader reader(true);
  std::vector<uint8_t> buf(16384);
  std::vector<uint8_t> body;
  ChunkedDecoder dechunk;
  Error err;
  for (;;) {
    auto r = co_await self->conn_->Read(buf);
    // Bytes that came with the end of the stream are still part of it.
    std::span<const uint8_t> in = std::span<const uint8_t>(buf).first(r.n);
    auto framing = ChunkedDecoder::kMore;
    if (self->chunked_) {
      // Cleared on each read, as the decoder appends and old bytes would otherwise be parsed
      // twice.
      body.clear();
      framing = dechunk.Feed(in, body);
      in = body;
    }
    // The tags decoded before the last chunk (or before a framing fault) in this same read
    // still belong to the stream: a slow reader gets them together with the end.
    err = reader.Feed(in, [&](Tag& t) -> Error {
      if (onTag) onTag(t);
      return {};
    });
    // The order decides which cause is kept: a parse error first, then broken framing, then the
    // last chunk as an ordinary EOF, and last the read's own error. All come after Feed, so bytes
    // delivered with an error are still used.
    if (!err && framing == ChunkedDecoder::kBad) err = vornikerrors::Wrap(ErrBadResponse);
    if (!err && framing == ChunkedDecoder::kEnd) err = vornikerrors::ErrEOF;
    if (!err) err = r.err;
    if (err) break;
  }
  self->endErr_ = err;
  self->ended_ = true;
  self->Dispose();
}

// Without a connection there is nothing to wait on. Otherwise the result is whatever the
// connection's Done() yields.
asio::awaitable<Error> PullSession::Wait() {
  if (!conn_) co_return base::ErrSessionNotStarted;
  co_return co_await conn_->Done();
}

}  // namespace httpflv
