/*
 * Fans one stream of RTMP messages out to several RTMP targets. The manager's Write caches header
 * and metadata messages and queues the message; its Run task hands each one to every push, which
 * queues it again for itself. In a push, the Run task alone connects and sends, while Ticker wakes
 * it once a second so that it reconnects when it has no session. Other threads reach these tasks
 * through the queues, atomic flags and a mutex-guarded pointer to the current session. On each
 * connection, sending starts at a video key frame, with the cached messages in front of it.
 */
#include "vidadedav/pkg/relaypush/relay_push.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <variant>

#include "vidadedav/pkg/base/map.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/rtmp/chunk_divider.h"
#include "vidadedav/pkg/rtmp/push_session.h"
#include "vidadedav/pkg/rtmp/server_session.h"

namespace relaypush {

namespace asio = boost::asio;
using boost::system::error_code;

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("relaypush");
  return l;
}

namespace {

// Errors come back as the first tuple element instead of being thrown, so a failed wait does not
// end a task by exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Signal { kTick, kReset, kExit };
// Messages and the task's signals share one channel; room for the signals is kept apart
// from the messages' kQueueSize entries, so a full queue never loses a signal.
using Event = std::variant<RtmpMsgRef, Signal>;
using EventChan = asio::experimental::concurrent_channel<void(error_code, Event)>;
// There are three kinds of signal with one pending each at most, so 8 places are enough.
constexpr size_t kSignalRoom = 8;

// A bounded queue of messages plus signals that are never dropped (each kind at most once
// pending).
class EventQueue {
 public:
  explicit EventQueue(asio::any_io_executor ex) : ch_(ex, kQueueSize + kSignalRoom) {}
  // The count is raised before it is tested, so that parallel writers cannot share the last place:
  // the one that reads 1023 gets in, the next reads 1024, takes its count back and is refused.
  bool TryPushMsg(RtmpMsgRef m) {
    if (queued_.fetch_add(1) >= kQueueSize) {
      queued_.fetch_sub(1);
      dropped_.fetch_add(1);
      return false;
    }
    if (!ch_.try_send(error_code(), Event(std::move(m)))) {
      queued_.fetch_sub(1);
      dropped_.fetch_add(1);
      return false;
    }
    return true;
  }
  void Notify(Signal s) {
    auto& pending = s == Signal::kTick ? tick_ : (s == Signal::kReset ? reset_ : exit_);
    // Receive lowers the tick and reset flags once it has taken the signal out. The exit flag
    // stays up, so a second exit is not queued.
    if (pending.exchange(true)) return;
    ch_.try_send(error_code(), Event(s));
  }
  // A first value of false means that the channel itself failed; the kExit beside it is only a
  // filler, and the caller must end its loop.
  asio::awaitable<std::pair<bool, Event>> Receive() {
    auto [ec, ev] = co_await ch_.async_receive(kTuple);
    if (ec) co_return std::pair{false, Event(Signal::kExit)};
    // Lowered only after the entry has left the channel, so the count is never less than the
    // number of messages inside.
    if (std::holds_alternative<RtmpMsgRef>(ev)) queued_.fetch_sub(1);
    else if (std::get<Signal>(ev) == Signal::kTick) tick_ = false;
    else if (std::get<Signal>(ev) == Signal::kReset) reset_ = false;
    co_return std::pair{true, std::move(ev)};
  }
  bool HasMessages() const { return queued_.load() > 0; }
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  EventChan ch_;
  std::atomic<int> queued_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> tick_{false}, reset_{false}, exit_{false};
};

std::string Addr(const void* p) { return fmt::format("{}", p); }

bool HasControlChars(std::string_view s) {
  // The parameter is unsigned because a UTF-8 byte such as 0xC3 would be -61 as a signed char and
  // count as a control character.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

void Spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  // The handler also runs when the task ends normally, with a null exception pointer.
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) { base::RecoverFrom(e); });
}

class RtmpPushSession final : public IPushSession, public std::enable_shared_from_this<RtmpPushSession> {
 public:
  RtmpPushSession(asio::any_io_executor ex, std::weak_ptr<IPushSessionManage> manage)
      : ex_(ex), q_(ex), manage_(std::move(manage)), log_(Log().WithPrefix(Addr(this))) {}

  // The flag is raised before the session is read, while newPushSession stores its session before
  // it tests the flag. Whatever the timing, one side sees the other, and no connection outlives
  // the dispose. The session is disposed outside the lock, so the getters do not wait for it.
  Error Dispose() override {
    if (disposed_.exchange(true)) return {};
    std::shared_ptr<rtmp::PushSession> cur;
    {
      std::lock_guard lk(mu_);
      cur = pushRtmp_;
    }
    Error err;
    if (cur) err = cur->Dispose();
    q_.Notify(Signal::kExit);
    return err;
  }
  std::string GetPushUrl() override {
    std::lock_guard lk(mu_);
    return pushUrl_;
  }
  int GetReconInterval() override { return reconInterval_.load(); }
  base::StatPush GetStat() override {
    auto cur = current();
    return cur ? base::StatPush{cur->GetStat()} : base::StatPush{};
  }
  std::pair<bool, bool> IsAlive() override {
    auto cur = current();
    return cur ? cur->IsAlive() : std::pair{false, false};
  }
  // Both tasks hold a shared_ptr to the push, which keeps it alive until they end even if the
  // manager has already let go of it. The push must therefore be owned by a shared_ptr when this
  // is called.
  void Start() override {
    run_ = true;
    if (reconInterval_.load() == 0) reconInterval_ = kDefaultReconIntervalMs;
    Spawn(ex_, Run(shared_from_this()));
    Spawn(ex_, Ticker(shared_from_this()));
  }
  void UpdateStat(uint32_t intervalSec) override {
    if (auto cur = current()) cur->UpdateStat(intervalSec);
  }
  IPushSession& WithPushUrl(const std::string& url) override {
    bool changed;
    {
      std::lock_guard lk(mu_);
      changed = url != pushUrl_;
      pushUrl_ = url;
    }
    // The URL is stored first: the reconnection after the reset uses it. A reset still
    // pending already picks up the new URL, so nothing waits here.
    if (changed && run_) q_.Notify(Signal::kReset);
    return *this;
  }
  IPushSession& WithReconInterval(int ms) override {
    reconInterval_ = ms;
    return *this;
  }
  void Write(const base::RtmpMsg& msg) override {
    if (disposed_) return;
    q_.TryPushMsg(std::make_shared<const base::RtmpMsg>(msg));
  }
  uint64_t DroppedCount() override { return q_.Dropped(); }

 private:
  // The caller gets its own counted reference, so it can use the session, even across a co_await,
  // without holding mu_ and while forget() clears the pointer.
  std::shared_ptr<rtmp::PushSession> current() {
    std::lock_guard lk(mu_);
    return pushRtmp_;
  }
  void setCurrent(std::shared_ptr<rtmp::PushSession> s) {
    std::lock_guard lk(mu_);
    pushRtmp_ = std::move(s);
  }
  void forget() {
    auto cur = current();
    if (cur) cur->Dispose();
    setCurrent(nullptr);
  }

  static asio::awaitable<void> Ticker(std::shared_ptr<RtmpPushSession> self) {
    asio::steady_timer t(self->ex_);
    auto next = std::chrono::steady_clock::now();
    while (!self->disposed_) {
      // Adding to the previous deadline, not to the current time, keeps the ticks from drifting.
      // After a dispose the task lives on until this timer fires, for up to about a second.
      next += std::chrono::seconds(1);
      t.expires_at(next);
      co_await t.async_wait(kTuple);
      if (!self->disposed_) self->q_.Notify(Signal::kTick);
    }
  }

  asio::awaitable<void> newPushSession() {
    // A push disposed meanwhile makes no new connection (nor its TLS context).
    if (disposed_) co_return;
    // Read anew for each attempt: a changed interval counts from the next connection on, not for
    // the present one.
    int interval = reconInterval_.load();
    auto s = std::make_shared<rtmp::PushSession>([interval](rtmp::PushSessionOption& o) {
      o.PushTimeoutMs = interval;
      o.WriteAvTimeoutMs = interval;
    });
    setCurrent(s);
    // A dispose that came meanwhile would not have seen this session.
    if (disposed_) {
      s->Dispose();
      setCurrent(nullptr);
      co_return;
    }
    std::string url = GetPushUrl();
    // The Run task waits here, so messages gather in the queue while the connection is made, and
    // those beyond kQueueSize are dropped. On failure the pointer is cleared, which makes the next
    // tick try again.
    if (auto err = co_await s->Push(url)) {
      log_.Warnf("push failed. url={}, err={}", rtmp::RedactUrl(url), err.Text());
      if (current() == s) setCurrent(nullptr);
    }
  }

  asio::awaitable<void> write(const base::RtmpMsg& m) {
    auto cur = current();
    if (!cur) co_return;
    base::RtmpHeader h;
    // The header is built anew: audio, video and all other messages get chunk streams 6, 7 and 5,
    // and the length comes from the payload, not from the header of m.
    h.Csid = m.Header.MsgTypeId == base::kRtmpTypeIdAudio ? 6 : (m.Header.MsgTypeId == base::kRtmpTypeIdVideo ? 7 : 5);
    h.MsgLen = static_cast<uint32_t>(m.Payload.size());
    h.MsgTypeId = m.Header.MsgTypeId;
    h.MsgStreamId = 1;
    h.TimestampAbs = m.Header.TimestampAbs;
    auto chunks = std::make_shared<const std::vector<uint8_t>>(
        rtmp::Message2Chunks(m.Payload.span(), h, nullptr, rtmp::LocalChunkSize));
    Error err = co_await cur->Write(connection::Block(chunks));
    // Bytes left in the write buffer would wait for the next message: a live target gets
    // them as soon as nothing else is queued.
    if (!err && !q_.HasMessages()) err = co_await cur->Flush();
    if (err) {
      log_.Warnf("write failed, reconnect at the next tick. url={}, err={}", rtmp::RedactUrl(GetPushUrl()), err.Text());
      forget();
    }
  }

  // A fresh session sends nothing before the first video key frame that arrives while the manager
  // exists and is not fresh itself, since a decoder cannot start in between. Earlier messages,
  // audio included, are dropped and not kept for later.
  asio::awaitable<void> onMsg(const base::RtmpMsg& m) {
    auto cur = current();
    if (!cur) co_return;
    if (!cur->IsFresh) {
      co_await write(m);
      co_return;
    }
    auto manage = manage_.lock();
    if (!manage || manage->GetFresh() || !m.IsVideoKeyNalu()) co_return;
    // Metadata and sequence headers have to precede the frame that is decoded with them. If one of
    // these writes fails, it clears the session, the remaining writes return at once, and the
    // check at the end finds nothing to mark.
    for (auto& cached : {manage->GetMetaDataMsg(), manage->GetVideoSeqHeader(), manage->GetAacSeqHeader()})
      if (cached) co_await write(*cached);
    co_await write(m);
    if (auto again = current()) again->IsFresh = false;
  }

  static asio::awaitable<void> Run(std::shared_ptr<RtmpPushSession> self) {
    co_await self->newPushSession();
    for (;;) {
      auto [ok, ev] = co_await self->q_.Receive();
      // After a dispose, messages still in the queue are discarded unsent.
      if (!ok || self->disposed_) break;
      if (auto* m = std::get_if<RtmpMsgRef>(&ev)) {
        co_await self->onMsg(**m);
        continue;
      }
      auto sig = std::get<Signal>(ev);
      if (sig == Signal::kExit) break;
      if (sig == Signal::kTick) {
        if (!self->current()) co_await self->newPushSession();
      } else if (self->current()) {
        // Only a reset gets here. Without a session there is nothing to drop, and the next tick
        // connects with the new URL.
        self->forget();
        co_await self->newPushSession();
      }
    }
    self->run_ = false;
    self->forget();
  }

  asio::any_io_executor ex_;
  EventQueue q_;
  std::weak_ptr<IPushSessionManage> manage_;
  std::mutex mu_;  // guards pushUrl_ and pushRtmp_
  std::string pushUrl_;
  std::shared_ptr<rtmp::PushSession> pushRtmp_;
  std::atomic<int> reconInterval_{0};
  std::atomic<bool> run_{false};
  std::atomic<bool> disposed_{false};
  vorniklog::Logger log_;
};

class PushSessionManage final : public IPushSessionManage, public std::enable_shared_from_this<PushSessionManage> {
 public:
  explicit PushSessionManage(asio::any_io_executor ex) : ex_(ex), q_(ex), log_(Log().WithPrefix(Addr(this))) {}

  Error Dispose() override {
    // started_ settles who cleans up. With a running task, the exit signal queues behind earlier
    // messages, which are still handed out; without one, the pushes end here, and the raised flag
    // keeps a later Start from launching the task.
    if (disposed_.exchange(true)) return {};
    log_.Infof("push session manage dispose");
    // Without a fan-out task nobody else would end the pushes.
    if (!started_.exchange(true)) disposeAll();
    else q_.Notify(Signal::kExit);
    return {};
  }
  RtmpMsgRef GetAacSeqHeader() override {
    std::lock_guard lk(mu_);
    return aacSeqHeaderMsg_;
  }
  std::string GetAppName() override {
    std::lock_guard lk(mu_);
    return appName_;
  }
  bool GetFresh() override { return isFresh_.load(); }
  vorniklog::Logger GetLog() override { return log_; }
  RtmpMsgRef GetMetaDataMsg() override {
    std::lock_guard lk(mu_);
    return metaDataMsg_;
  }
  std::string GetPushUrl(const std::string& id) override {
    auto [p, ok] = pushSessionSet_.Load(id);
    return ok ? p->GetPushUrl() : std::string();
  }
  std::vector<base::StatPush> GetStats() override {
    std::lock_guard lk(statsMu_);
    stats_.clear();
    pushSessionSet_.Range([this](const std::string&, const std::shared_ptr<IPushSession>& p) {
      stats_.push_back(p->GetStat());
      return true;
    });
    return stats_;
  }
  std::string GetStreamName() override {
    std::lock_guard lk(mu_);
    return streamName_;
  }
  RtmpMsgRef GetVideoSeqHeader() override {
    std::lock_guard lk(mu_);
    return videoSeqHeaderMsg_;
  }
  int MovePushUrl(const std::string& id) override {
    // Removing the entry before the dispose gives the push to one caller alone and takes it out of
    // later fan-outs.
    auto [p, ok] = pushSessionSet_.LoadAndDelete(id);
    if (ok) {
      log_.Infof("move push session sessionId:{}", id);
      p->Dispose();
    }
    return pushSessionSet_.Len();
  }
  void Start() override {
    if (started_.exchange(true)) return;
    Spawn(ex_, Run(shared_from_this()));
  }
  void UpdateStat(uint32_t intervalSec) override {
    pushSessionSet_.Range([intervalSec](const std::string&, const std::shared_ptr<IPushSession>& p) {
      p->UpdateStat(intervalSec);
      return true;
    });
  }
  IPushSessionManage& WithAppName(std::string appName) override {
    std::lock_guard lk(mu_);
    appName_ = std::move(appName);
    return *this;
  }
  IPushSessionManage& WithFresh(bool fresh) override {
    isFresh_ = fresh;
    return *this;
  }
  IPushSessionManage& WithPushUrl(const std::string& id, const std::string& url, int intervalMs) override;
  IPushSessionManage& WithStreamName(std::string streamName) override {
    std::lock_guard lk(mu_);
    streamName_ = std::move(streamName);
    return *this;
  }
  void Write(const base::RtmpMsg& msg) override;
  uint64_t DroppedCount() override { return q_.Dropped(); }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<PushSessionManage> self) {
    for (;;) {
      auto [ok, ev] = co_await self->q_.Receive();
      if (!ok) break;
      if (auto* m = std::get_if<RtmpMsgRef>(&ev)) {
        // A push only queues the message, so a slow target fills its own queue and does not hold
        // up the others.
        self->pushSessionSet_.Range([&](const std::string&, const std::shared_ptr<IPushSession>& p) {
          p->Write(**m);
          return true;
        });
        continue;
      }
      if (std::get<Signal>(ev) == Signal::kExit) break;
    }
    self->log_.Infof("push session manage close");
    self->disposeAll();
  }

  // The ids are collected first so that the map is not changed from inside its own Range. An id
  // that MovePushUrl removes in the meantime is skipped, as its push is disposed there.
  void disposeAll() {
    std::vector<std::string> ids;
    pushSessionSet_.Range([&](const std::string& id, const std::shared_ptr<IPushSession>&) {
      ids.push_back(id);
      return true;
    });
    for (auto& id : ids)
      if (auto [p, ok] = pushSessionSet_.LoadAndDelete(id); ok) p->Dispose();
  }

  asio::any_io_executor ex_;
  EventQueue q_;
  vorniklog::Logger log_;
  std::mutex mu_;  // guards the names and the cached messages
  std::string appName_, streamName_;
  RtmpMsgRef videoSeqHeaderMsg_, aacSeqHeaderMsg_, metaDataMsg_;
  std::atomic<bool> isFresh_{true};
  base::Map<std::string, std::shared_ptr<IPushSession>> pushSessionSet_;
  std::mutex statsMu_;
  std::vector<base::StatPush> stats_;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> started_{false};
};

IPushSessionManage& PushSessionManage::WithPushUrl(const std::string& id, const std::string& url, int intervalMs) {
  if (auto [p, ok] = pushSessionSet_.Load(id); ok) {
    if (HasControlChars(url)) {
      log_.Errorf("push session manage parseurl err:{}", rtmp::ErrUnsafeUrl.Text());
      return *this;
    }
    // The interval goes first, because the new URL can set off a reconnection that reads it.
    p->WithReconInterval(intervalMs);
    p->WithPushUrl(url);
    log_.Infof("push session manage update push. sessionId={}, url={}, interval={}ms", id, rtmp::RedactUrl(url), intervalMs);
    return *this;
  }
  // Control characters would reach commands and log lines.
  if (HasControlChars(url)) {
    log_.Errorf("push session manage parseurl err:{}", rtmp::ErrUnsafeUrl.Text());
    return *this;
  }
  auto parsed = base::ParseUrl(url, -1);
  if (parsed.err) {
    log_.Errorf("push session manage parseurl err:{}", parsed.err.Text());
    return *this;
  }
  std::string scheme = parsed.ctx.Scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "rtmp") return *this;
  // The push gets a weak pointer: the manager owns its pushes, and a strong one would keep both
  // alive in a cycle.
  auto p = NewRtmpPushSession(ex_, weak_from_this());
  p->WithReconInterval(intervalMs);
  p->WithPushUrl(url);
  p->Start();
  log_.Infof("push session manage add push. sessionId={}, url={}, interval={}ms", id, rtmp::RedactUrl(url), intervalMs);
  // Two parallel calls with the same new id can both get here; the later Swap receives the push of
  // the earlier one and disposes it.
  if (auto [old, had] = pushSessionSet_.Swap(id, p); had && old) old->Dispose();
  return *this;
}

void PushSessionManage::Write(const base::RtmpMsg& msg) {
  // A new record that shares the payload bytes.
  auto copy = std::make_shared<const base::RtmpMsg>(msg);
  {
    // Caching comes before queueing, so the headers are in place when a push handles a key frame
    // that follows them. A header stays cached even if the full queue then refuses it.
    std::lock_guard lk(mu_);
    if (msg.IsAudio() && msg.IsAacSeqHeader()) {
      if (!aacSeqHeaderMsg_) aacSeqHeaderMsg_ = copy;
    } else if (msg.IsVideo() && msg.IsVideoKeySeqHeader()) {
      if (!videoSeqHeaderMsg_) videoSeqHeaderMsg_ = copy;
    } else if (msg.Header.MsgTypeId == base::kRtmpTypeIdMetadata) {
      metaDataMsg_ = copy;
    }
  }
  if (!q_.TryPushMsg(copy)) log_.Infof("push session manage wchan is full");
}

}  // namespace

std::shared_ptr<IPushSessionManage> NewPushSessionManage(asio::any_io_executor ex) {
  return std::make_shared<PushSessionManage>(ex);
}

std::shared_ptr<IPushSession> NewRtmpPushSession(asio::any_io_executor ex, std::weak_ptr<IPushSessionManage> manage) {
  return std::make_shared<RtmpPushSession>(ex, std::move(manage));
}

}  // namespace relaypush
