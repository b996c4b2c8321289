/*
 * Starts streams on request and keeps them healthy, on top of gosip::Server. Play derives a key
 * and lets one caller run startOnce for it, while callers arriving meanwhile wait on a shared
 * Flight. Reports from the stream server go through updateKeepalive into the stored streams;
 * KeepAliveOnce reads those marks and turns bad streams into stop jobs or into restart jobs, which
 * go through Play again. flights_ has no lock and relies on the strand. NewCore must build the
 * device server before the cascade side, and Close is needed to end the keep-alive loop.
 */
#include "lib/gbsdk/core/core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "lib/gbsdk/pkg/util/strand.h"

namespace core {

// cascade_ops.cc
std::shared_ptr<cascade::CascadeServer> NewCascadeSide(asio::any_io_executor ex, const gosip::Config& cfg,
                                                       std::shared_ptr<gosip::Server> sip, const CoreOptions& o);

using namespace std::chrono_literals;

namespace {

// Completion handler for spawned coroutines: a null pointer means a normal end. Rethrowing is the
// way to reach the message, and the catch-all keeps exceptions of other types from leaving the
// handler.
void LogTask(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    slog::Error("pool", "task", std::string(what), "err", std::string(ex.what()));
  } catch (...) {
    slog::Error("pool", "task", std::string(what));
  }
}

// A cancelled wait returns early instead of throwing, since redirect_error puts the error into ec,
// which is dropped.
asio::awaitable<void> Sleep(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// 0 gives Time{}, the value that stands for "not idle" in IdleStartAt.
Time FromUnix(int64_t s) { return Time(std::chrono::seconds(s)); }

}  // namespace

// Cuts at the first colon, not the last: "a:1:2" gives "a".
std::string GetHost(const std::string& s) {
  auto at = s.find(':');
  return at == std::string::npos ? s : s.substr(0, at);
}

// One start of a stream key; later callers wait for its result.
struct Core::Flight {
  // The timer serves as an event: it never expires by itself, and cancelling it wakes all pending
  // waiters.
  explicit Flight(asio::any_io_executor ex) : done(std::move(ex), asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  // Checked before waiting, because a cancel wakes pending waits and a wait begun after it would
  // not end.
  bool finished = false;
  Result result;
};

// log_ reads opt_, not o, which is already moved from; this relies on opt_ being declared before
// log_ in the class.
Core::Core(std::shared_ptr<gosip::Config> cfg, CoreOptions o)
    : cfg_(std::move(cfg)), opt_(std::move(o)), log_(opt_.logger ? *opt_.logger : slog::Default()) {
  // Now() follows this clock, while the sleeps of the keep-alive loop use steady_timer and do not.
  clock_ = opt_.server.clock ? opt_.server.clock : conc::SystemClockPtr();
  // hardware_concurrency may return 0 when the count is unknown. A limit of 0 would let
  // KeepAliveOnce start no job and wait forever, hence the minimum of 1.
  if (opt_.keepAliveParallel == 0) opt_.keepAliveParallel = std::max(1u, std::thread::hardware_concurrency());
}

Core::~Core() = default;

std::shared_ptr<Core> Core::NewCore(asio::any_io_executor ex, std::shared_ptr<gosip::Config> cfg, CoreOptions o) {
  if (!o.maxKeepaliveMs) o.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(60000);
  // The floor is written into the shared atomic, so its owner sees it too: 10000 becomes 30000.
  // KeepAliveOnce applies the floor again, as the value may be changed later.
  if (o.maxKeepaliveMs->load() < 30000) o.maxKeepaliveMs->store(30000);
  // A trace hook set by the caller is moved into the new lambda before being replaced, so both
  // run, the caller's first.
  if (auto ch = o.traceCh) {
    // the transport must never wait for the reader: a full channel loses the text
    o.server.sip.trace = [ch, outer = std::move(o.server.sip.trace)](const std::string& text) {
      if (outer) outer(text);
      (void)ch->TrySend(text);
    };
  }
  std::shared_ptr<Core> c(new Core(cfg, std::move(o)));
  // the cascade store keeps nothing in Redis here
  c->log_.Warn("redis状态", "status", false);
  c->Records = OpenRecords(c->opt_.recordsDir);
  auto ex2 = ex;
  c->sip_ = gosip::Server::NewServer(std::move(ex), cfg, c->opt_.server);
  // A failed start is logged and not returned: the Core is built all the same, and the caller has
  // to ask Listening().
  if (auto p = c->sip_->Reload(); !p)
    slog::Error("GB28181 信令服务启动失败", slog::Err(p.error()), "port", cfg->Port);
  else
    c->listening_ = true;
  c->csip_ = NewCascadeSide(ex2, *cfg, c->sip_, c->opt_);
  return c;
}

// A device missing from the store counts as offline.
bool Core::Online(const std::string& device) const {
  auto d = sip_->Store().Load(device);
  return d && d->IsOnline();
}

// ---- play ----

asio::awaitable<std::pair<bool, Result>> Core::Play(PlayInput in, bool removeOnFail) {
  // Capturing by reference works because in and removeOnFail live in this coroutine's frame, which
  // waits for the inner one to end.
  co_return co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<std::pair<bool, Result>> {
    auto self = shared_from_this();
    if (!Online(in.DeviceID)) co_return std::pair{true, Result(std::unexpected(ErrDeviceIsOffline))};
    if (in.RTPIP.empty()) co_return std::pair{true, Result(std::unexpected(std::string("RTPIP is empty")))};
    // Playback is keyed by stream name, so one channel can have several playbacks at once; live is
    // keyed by channel. With device D, channel C and name V, T=0 gives LiveKey(C, D) and T=1 gives
    // PlaybackKey(V, D).
    const std::string key = in.T == 1   ? gosip::PlaybackKey(in.VAZStreamID, in.DeviceID)
                            : in.T == 0 ? gosip::LiveKey(in.ChannelID, in.DeviceID)
                                        : gosip::PlaybackKey(in.ChannelID, in.DeviceID);
    if (auto it = flights_.find(key); it != flights_.end()) {
      auto f = it->second;
      if (!f->finished) {
        boost::system::error_code ec;
        co_await f->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // A Flight carries just the Result, so a waiting caller gets true even when the first caller
      // got false.
      co_return std::pair{true, f->result};
    }
    auto f = std::make_shared<Flight>(Executor());
    // No co_await lies between the lookup and this insert, so two callers on the strand cannot
    // both start the same key.
    flights_[key] = f;
    auto r = co_await startOnce(std::move(in), removeOnFail, key);
    // The result is stored before the cancel, so woken waiters find it. They hold their own
    // pointer to the Flight, so erasing the map entry does not take it from them.
    f->finished = true;
    f->result = r.second;
    f->done.cancel();
    flights_.erase(key);
    co_return r;
  });
}

// Answers at once if the stream runs, otherwise fills a new Stream record, gets a receiving port
// from the stream server and hands the record to SipPlay.
asio::awaitable<std::pair<bool, Result>> Core::startOnce(PlayInput in, bool removeOnFail, std::string key) {
  const std::string running = in.T == 1 ? gosip::PlaybackKey(in.VAZStreamID, in.DeviceID)
                                        : gosip::LiveKey(in.ChannelID, in.DeviceID);
  const Time now = Now();
  const Time active = now + std::chrono::seconds(in.ActiveSeconds);
  if (auto s = sip_->Streams().Load(running); s && s->Status) {
    if (!s->restored) {
      // Moves forward only: if a first call asked for 60 s, a second one with 10 s does not
      // shorten it. Until this time KeepAliveOnce does not stop the stream as unwatched.
      if (active > s->ActiveTime) s->ActiveTime = active;
      slog::Debug("流已存在 SipPlay has already pushed ", "channel", in.ChannelID);
      co_return std::pair{false, Result{}};
    }
    // A stream of the process before a restart: its receiving session went with that process,
    // so nothing arrives however long a player waits. The device is told to stop, then asked anew.
    slog::Info("结束重启前的流", "key", running);
    (void)co_await sip_->SipStopPlay(running);
  }
  auto s = std::make_shared<gosip::Stream>();
  s->Key = key;
  s->DeviceID = in.DeviceID;
  s->ChannelID = in.ChannelID;
  s->StartAt = in.StartAt;
  s->EndAt = in.EndAt;
  s->MediaTransport = in.MediaTransport;
  s->KeepAliveURL = in.KeepAliveURL;
  s->T = in.T;
  s->Explain = in.Explain;
  s->VAZStreamName = in.VAZStreamID;
  // Silence is counted from LastKeepaliveAt, so a new stream gets the full limit before its first
  // report.
  s->CreatedAt = s->LastKeepaliveAt = now;
  s->ActiveTime = active;
  // Must precede SipPlay, since the record has to carry the port from this answer.
  auto data = co_await sip_->SureApplyForLive(in.KeepAliveURL, in.VAZStreamID, in.MediaTransport);
  if (!data) co_return std::pair{true, Result(std::unexpected(data.error()))};
  // A port inside RTPIP is dropped; the media port comes from the stream server's answer.
  s->RTPIP = GetHost(in.RTPIP);
  s->RTPPort = data->Port;
  if (s->RTPPort <= 0) co_return std::pair{true, Result(std::unexpected(std::string("流媒体服务端口不可用")))};
  slog::Info("play", "ip", in.RTPIP, "port", s->RTPPort);
  auto r = co_await sip_->SipPlay(s, removeOnFail);
  co_return std::pair{true, r};
}

// Forces T to 1, which makes Play key the stream by VAZStreamID, and drops the started flag.
asio::awaitable<Result> Core::RecordPlay(PlayInput in) {
  if (!Online(in.DeviceID)) co_return std::unexpected(ErrDeviceIsOffline);
  in.T = 1;
  auto r = co_await Play(std::move(in), true);
  co_return r.second;
}

// Ends live streams only, and does not ask whether the device is online.
asio::awaitable<std::pair<int64_t, Result>> Core::StopPlay(std::string device, std::string channel) {
  co_return co_await sip_->SipStopPlay(gosip::LiveKey(channel, device));
}

// Strings are taken by value here and in the operations below: an awaitable starts when awaited,
// and references could be stale by then.
asio::awaitable<Result> Core::RecordPlaySpeed(std::string device, std::string channel, std::string name,
                                              float scale) {
  if (!Online(device)) co_return std::unexpected(ErrDeviceIsOffline);
  co_return co_await sip_->PlaybackSpeed(device, channel, name, scale);
}

asio::awaitable<Result> Core::RecordPlaySeek(std::string device, std::string name, int64_t seconds) {
  if (!Online(device)) co_return std::unexpected(ErrDeviceIsOffline);
  co_return co_await sip_->PlaybackSeek(device, name, seconds);
}

asio::awaitable<Result> Core::RecordPlayPause(std::string device, std::string name) {
  if (!Online(device)) co_return std::unexpected(ErrDeviceIsOffline);
  co_return co_await sip_->PlaybackPause(device, name);
}

asio::awaitable<Result> Core::RecordPlayResume(std::string device, std::string name) {
  if (!Online(device)) co_return std::unexpected(ErrDeviceIsOffline);
  co_return co_await sip_->PlaybackResume(device, name);
}

// Unlike StopPlay, refuses an offline device.
asio::awaitable<Result> Core::RecordPlayStop(std::string device, std::string name) {
  if (!Online(device)) co_return std::unexpected(ErrDeviceIsOffline);
  co_return co_await sip_->RecordPlayStop(device, name);
}

// A stream that is known but whose Status is not set does not count as living.
bool Core::Living(const std::string& device, const std::string& channel) {
  if (!Online(device)) return false;
  auto s = sip_->GetLiveStream(device, channel);
  return s && s->Status;
}

std::optional<gosip::Stream> Core::GetStream(const std::string& device, const std::string& channel) {
  return sip_->GetLiveStream(device, channel);
}

std::vector<gosip::Stream> Core::GetAllStreams() {
  // Blocks the calling thread until the strand has made the copies, so a call from the strand
  // itself would wait forever. The server is passed as a parameter because a capture would die
  // with the temporary lambda before the coroutine is done.
  auto f = asio::co_spawn(
      Executor(),
      [](std::shared_ptr<gosip::Server> s) -> asio::awaitable<std::vector<gosip::Stream>> {
        std::vector<gosip::Stream> out;
        s->Streams().Range([&](const std::string&, const std::shared_ptr<gosip::Stream>& st) {
          out.push_back(*st);
          return true;
        });
        co_return out;
      }(sip_),
      asio::use_future);
  return f.get();
}

// ---- keep-alive ----

void Core::UpdateStreamKeepalive(UpdateStreamKeepaliveInput in) {
  // Held weakly, so a queued report does not keep the Core alive.
  std::weak_ptr<Core> weak = shared_from_this();
  asio::post(Executor(), [weak, in = std::move(in)] {
    if (auto self = weak.lock()) self->updateKeepalive(in);
  });
}

void Core::updateKeepalive(const UpdateStreamKeepaliveInput& in) {
  auto& store = sip_->Streams();
  const std::string key = store.KeyByName(in.StreamName);
  auto s = key.empty() ? nullptr : store.Load(key);
  if (!s) {
    slog::Warn("StreamKeepAlive not exist", "stream", in.StreamName);
    return;
  }
  const Time now = Now();
  s->IdleStartAt = in.IdleStartAt > 0 ? FromUnix(in.IdleStartAt) : Time{};
  // Refreshed even by a report without a publisher, so "silent" means that reports stopped, not
  // that media did.
  s->LastKeepaliveAt = now;
  // A bad report has no publisher protocol or data older than 7 s: last data at 100 is fine at 107
  // and bad at 108. One good report resets the count, so it takes three bad ones in a row to pass
  // the limit of 2 in KeepAliveOnce.
  if (in.PubProtocol.empty() || (in.LastUpdatedAt > 0 && now - FromUnix(in.LastUpdatedAt) > 7s))
    ++s->Unstable;
  else
    s->Unstable = 0;
  store.Store(key, s);
}

void Core::MustStreamKeepAlive() {
  // The flag is not reset, so further calls do nothing.
  if (loopStarted_.exchange(true)) return;
  asio::co_spawn(Executor(), keepAliveLoop(), [](std::exception_ptr e) { LogTask("MustStreamKeepAlive", e); });
}

asio::awaitable<void> Core::keepAliveLoop() {
  // Keeps the Core alive while the loop runs; dropping the last outside pointer does not destroy
  // it without Close. The flag is tested after each sleep, so the loop ends with some delay.
  auto self = shared_from_this();
  auto alive = alive_;
  co_await Sleep(Executor(), opt_.keepAliveFirst);
  while (*alive) {
    co_await KeepAliveOnce();
    co_await Sleep(Executor(), opt_.keepAliveEvery);
  }
}

// Runs the callback inline on the strand, so a slow one holds up other work there. The time passed
// is that of the change, not of the stream's last data.
void Core::change(std::string_view reason, const gosip::Stream& s) {
  if (!opt_.onStreamChange) return;
  opt_.onStreamChange(StreamChange{std::string(reason), Now(), s.DeviceID, s.ChannelID, s.T});
}

// Works in two phases: the walk over the store collects jobs, and they run after it, because they
// suspend and stop streams of that same store.
asio::awaitable<void> Core::KeepAliveOnce() {
  co_await util::OnStrand(Executor(), [&]() -> asio::awaitable<void> {
    auto self = shared_from_this();
    const auto max = std::chrono::milliseconds(std::max<int64_t>(30000, opt_.maxKeepaliveMs->load()));
    const Time now = Now();
    std::vector<std::function<asio::awaitable<void>()>> jobs;
    auto& store = sip_->Streams();
    store.Range([&](const std::string& key, const std::shared_ptr<gosip::Stream>& s) {
      if (s->restored) {
        // ended with a BYE when its device is back (the device server does that); a device
        // that is gone leaves nothing to end
        if (!sip_->Store().Load(s->DeviceID)) store.Delete(key);
        // With the device known but offline, the stream is left for a later pass; once it is
        // online, the ordinary tests below apply.
        if (!Online(s->DeviceID)) return true;
      }
      if (s->Unstable > 2) {
        if (Online(s->DeviceID)) {
          change(kReasonRestart, *s);
          // Reset before the job runs, so the same bad reports do not ask for a second restart.
          s->Unstable = 0;
          s->CreatedAt = s->LastKeepaliveAt = now;
          // Filled by position, so the order must match PlayInput. Explain and ActiveSeconds keep
          // their defaults, so a restarted stream gets no extra active time.
          PlayInput in{s->DeviceID, s->ChannelID, s->VAZStreamName, s->RTPIP, s->T, s->StartAt, s->EndAt,
                       s->MediaTransport, s->KeepAliveURL};
          jobs.push_back([this, key, in] { return restartJob(key, in); });
        }
        return true;
      }
      // With a limit of 60 s, a stream unwatched for 61 s is idle once its ActiveTime has passed
      // too. Silence does not consider ActiveTime.
      const bool idle = s->IdleStartAt != Time{} && now - s->IdleStartAt > max && now > s->ActiveTime;
      const bool silent = now - s->LastKeepaliveAt > max;
      if (idle || silent) {
        // Copied because stopJob reports the change after the stop, when the stored record may be
        // gone.
        gosip::Stream copy = *s;
        jobs.push_back([this, key, silent, copy] { return stopJob(key, silent, copy); });
      }
      return true;
    });
    if (jobs.empty()) co_return;
    // at most keepAliveParallel jobs at once; the pass ends when every job ended
    auto next = std::make_shared<size_t>(0);
    auto running = std::make_shared<size_t>(0);
    // Used as an event like Flight::done. Handlers may refer to it because the loop below does not
    // leave while a job is running.
    asio::steady_timer wake(Executor(), asio::steady_timer::time_point::max());
    // With 5 jobs and a limit of 2, two start at once and each one that ends makes room for the
    // next.
    while (*next < jobs.size() || *running > 0) {
      while (*next < jobs.size() && *running < opt_.keepAliveParallel) {
        ++*running;
        asio::co_spawn(Executor(), jobs[(*next)++](), [running, &wake](std::exception_ptr e) {
          LogTask("StreamKeepAlive", e);
          // Lowered before the cancel, so the woken loop sees the free place.
          --*running;
          wake.cancel();
        });
      }
      boost::system::error_code ec;
      wake.expires_at(asio::steady_timer::time_point::max());
      // The loop does not suspend between its checks and this wait, and the handlers share its
      // strand, so no cancel is missed in between.
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  });
}

// The stop comes first because startOnce would answer a stream still marked as running without
// starting it anew. A failed start is only logged.
asio::awaitable<void> Core::restartJob(std::string key, PlayInput in) {
  auto self = shared_from_this();
  slog::Info("StreamKeepAlive 关闭不稳定的流", "key", key, "ChannelID", in.ChannelID, "DeviceID", in.DeviceID);
  (void)co_await sip_->SipStopPlay(key);
  slog::Info("StreamKeepAlive 保活打开不稳定的流", "key", key, "channel_id", in.ChannelID, "device_id", in.DeviceID);
  auto [started, r] = co_await Play(std::move(in), false);
  if (!r) slog::Error("StreamKeepAlive Live", "err", r.error());
}

asio::awaitable<void> Core::stopJob(std::string key, bool silent, gosip::Stream s) {
  auto self = shared_from_this();
  (void)co_await sip_->SipStopPlay(key);
  // Silence takes precedence as the reason when the stream was idle as well.
  change(silent ? kReasonSilent : kReasonIdle, s);
  slog::Info("StreamKeepAlive 保活关闭流", "key", key, "ChannelID", s.ChannelID, "DeviceID", s.DeviceID, "IdleStartAt",
             gosip::TimeText(s.IdleStartAt));
}

// Does not wait for a keep-alive pass in progress; clearing the flag just prevents the next one.
void Core::Close() {
  slog::Debug(">>> 服务关闭，所有设备同步状态离线");
  *alive_ = false;
  // superiors first: nothing they send starts device work while the device server closes
  if (csip_) csip_->Close();
  if (sip_) sip_->Close();
  if (Records) Records->Close();
}

}  // namespace core
