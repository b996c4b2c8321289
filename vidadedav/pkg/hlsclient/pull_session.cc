/*
 * Runs an HLS pull as two coroutines on the caller's executor, one that downloads and one that
 * delivers. Pull loads the playlist, picks a variant if there are several, loads an fMP4 init
 * section if one is named, then spawns run and feed. run fetches segments in sequence order,
 * demuxes them and pushes units with rebased times onto queue_, while feed hands each unit to the
 * callback when it falls due. The two meet only through queue_, the timers and the ended_ and
 * disposed_ flags. Dispose may come from another thread, so it sets the flag, cancels the request
 * in flight and posts the timer wake-ups to the executor.
 */
#include "vidadedav/pkg/hlsclient/pull_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/mpegts/ts_demuxer.h"

namespace hlsclient {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Errors come back as part of the result instead of being thrown, so a cancelled timer wait simply
// resumes its coroutine, which then looks at the flags.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const Error ErrHttpStatus = Error::New("vaz.hls: http status not 2xx");
const Error ErrTooManyRedirects = Error::New("vaz.hls: too many redirects");
const Error ErrUnsafeUrl = Error::New("vaz.hls: url is not http(s) or has control characters");
const Error ErrBadPlaylist = Error::New("vaz.hls: bad playlist");
const Error ErrNotSupported = Error::New("vaz.hls: playlist kind not supported");
const Error ErrStalled = Error::New("vaz.hls: no new segment within the stall time");
const Error ErrDisposed = Error::New("vaz.hls: pull disposed");

namespace {

// A time stamp step beyond these (back or forward) is a new time line: it is joined on.
constexpr int64_t kMaxBackStepMs = 1000;
constexpr int64_t kMaxForwardStepMs = 10000;
constexpr int64_t kJoinStepMs = 40;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps e as the cause, so callers can still match the result with Is(e) while the text carries
// the detail.
Error Wrapped(const Error& e, std::string_view what) { return Error::WithCause(fmt::format("{}: {}", e.Text(), what), e); }

// The view points into h and is valid only as long as h lives; a missing header gives an empty
// view.
std::string_view HeaderOf(const base::HttpHeaders& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

// The widest variant (the first of equals).
const Variant& PickVariant(const Playlist& pl) {
  // The list must not be empty here: front() of an empty one is undefined.
  const Variant* best = &pl.Variants.front();
  for (const auto& v : pl.Variants)
    if (v.Bandwidth > best->Bandwidth) best = &v;
  return *best;
}

// For an empty playlist this is one below its media sequence, so that "newest + 1" is the next
// expected number in both cases.
int64_t NewestSeq(const Playlist& pl) {
  return pl.Segments.empty() ? pl.MediaSequence - 1 : pl.Segments.back().Sequence;
}

// The first sequence number to fetch when joining a playlist at its live end.
int64_t JoinSeq(const Playlist& pl) {
  if (pl.Segments.empty()) return pl.MediaSequence;
  int64_t first = pl.Segments.front().Sequence;
  // With segments 10 to 15 and an edge of 2 this gives 15 - 2 + 1 = 14, so 14 and 15 are fetched;
  // a playlist with a single segment starts at that segment.
  return std::max(first, NewestSeq(pl) - kLiveEdgeSegments + 1);
}

}  // namespace

PullSession::PullSession(const std::function<void(PullSessionOption&)>& mod)
    : stat_(base::NewBasicSessionStat(base::SessionTypeHlsPull, "")) {
  if (mod) mod(option_);
  log_ = base::Log().WithPrefix("hls").WithPrefix(fmt::format("{:x}", reinterpret_cast<uintptr_t>(this)));
  log_.Infof("[{}] lifecycle new hls PullSession. session={}", UniqueKey(), static_cast<const void*>(this));
}

PullSession::~PullSession() = default;

// Replaces the whole logger, including the prefixes set by the constructor.
PullSession& PullSession::WithLog(vorniklog::Logger log) {
  log_ = std::move(log);
  return *this;
}

namespace {

// Starts one request on the shared client; its answer is posted back to ex. A plain struct
// rather than a lambda: temporaries inside a co_await expression are not safe with g++ 12.
struct StartRequest {
  std::string url;
  base::HttpRequestLimits limits;
  asio::any_io_executor ex;
  std::shared_ptr<base::HttpRequestHandle>* handleOut;

  template <class Handler>
  void operator()(Handler handler) {
    // The handler can only be moved, so it sits behind a shared_ptr to keep the callback below
    // copyable.
    auto h = std::make_shared<Handler>(std::move(handler));
    // A copy of the executor, because the callback must not depend on this struct still being
    // there when the answer comes.
    auto target = ex;
    auto done = [h, target](base::HttpResponse r) {
      asio::post(target, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
    };
    *handleOut = base::SharedHttpClient().Start(base::HttpMethodGet, url, {}, {}, limits, std::move(done));
  }
};

}  // namespace

// Suspends until the answer has been posted back to the coroutine's own executor. A read timeout
// of 0 or less becomes 1 ms.
asio::awaitable<base::HttpResponse> PullSession::request(std::string url, size_t maxBytes) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<base::HttpRequestHandle> handle;
  StartRequest start{url, {std::chrono::milliseconds(std::max(option_.ReadTimeoutMs, 1)), maxBytes}, ex, &handle};
  // The request starts inside the initiation; the handle is recorded before the answer can
  // arrive (it is posted to this strand), so a Dispose in between cancels it.
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(base::HttpResponse)>(
      [this, &start, &handle](auto handler) {
        start(std::move(handler));
        // Dispose sets disposed_ and reads inflight_ under the same mutex. Either it finds this
        // handle and cancels it, or the check below sees the flag; without the lock a request
        // could slip between the two and run until its timeout.
        std::lock_guard lk(mu_);
        inflight_ = handle;
        if (disposed_) handle->Cancel();
      },
      asio::use_awaitable);
  base::HttpResponse r = co_await std::move(wait);
  co_return r;
}

// Returns the body together with the address it finally came from, which relative addresses inside
// a playlist are resolved against.
asio::awaitable<std::expected<PullSession::Body, Error>> PullSession::fetch(std::string url, size_t maxBytes) {
  for (int hop = 0;; ++hop) {
    if (disposed_) co_return std::unexpected(ErrDisposed);
    // Checked on each hop, so the target of a redirect has to pass the same test as the first
    // address.
    if (!IsSafeHttpUrl(url)) co_return std::unexpected(ErrUnsafeUrl);
    base::HttpResponse r = co_await request(url, maxBytes);
    {
      // The request is over; a later Dispose must not find its handle.
      std::lock_guard lk(mu_);
      inflight_.reset();
    }
    if (disposed_) co_return std::unexpected(ErrDisposed);
    if (r.err) co_return std::unexpected(r.err);
    if (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308) {
      // hop counts from 0, so with a limit of 5 the sixth redirect answer fails, after six
      // requests in all.
      if (hop >= kMaxRedirects) co_return std::unexpected(ErrTooManyRedirects);
      auto next = ResolveUrl(url, HeaderOf(r.headers, "Location"));
      if (!next) co_return std::unexpected(Wrapped(ErrUnsafeUrl, next.error()));
      url = std::move(*next);
      continue;
    }
    if (r.status < 200 || r.status >= 300) co_return std::unexpected(Wrapped(ErrHttpStatus, fmt::format("{} {}", r.status, base::RedactSecretInUrl(url))));
    co_return Body{std::move(url), std::move(r.body)};
  }
}

// finalUrl is written only on success; on an error it keeps its old value.
asio::awaitable<std::expected<Playlist, Error>> PullSession::loadPlaylist(std::string url, std::string* finalUrl) {
  auto body = co_await fetch(std::move(url), kMaxPlaylistBytes);
  if (!body) co_return std::unexpected(body.error());
  std::string_view text(reinterpret_cast<const char*>(body->bytes.data()), body->bytes.size());
  auto pl = ParsePlaylist(text, body->url);
  if (!pl) co_return std::unexpected(Wrapped(ErrBadPlaylist, pl.error()));
  *finalUrl = body->url;
  co_return std::move(*pl);
}

// Returns once both coroutines are spawned, not when the stream ends. Until then nothing here
// holds a reference to the session, so the caller must keep it alive, and it must be owned by a
// shared_ptr for shared_from_this to work.
asio::awaitable<Error> PullSession::Pull(std::string url, OnAvPacket onPkt) {
  log_.Debugf("[{}] pull. url={}", UniqueKey(), base::RedactSecretInUrl(url));
  auto parsed = base::ParseUrl(url, -1);
  if (parsed.err) co_return parsed.err;
  urlCtx_ = parsed.ctx;
  if (!IsSafeHttpUrl(url)) co_return ErrUnsafeUrl;
  auto ex = co_await asio::this_coro::executor;
  waitTimer_ = std::make_unique<asio::steady_timer>(ex);
  feedTimer_ = std::make_unique<asio::steady_timer>(ex);
  // Never expires by itself: finish cancels it to wake those in Wait.
  endTimer_ = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    // From here on Dispose can post to the executor. An earlier Dispose has no timer to wake; the
    // disposed_ check in fetch ends the start instead.
    std::lock_guard lk(mu_);
    ex_ = ex;
  }
  onPkt_ = std::move(onPkt);

  log_.Infof("downloading primary playlist: {}", base::RedactSecretInUrl(url));
  std::string mediaUrl;
  auto pl = co_await loadPlaylist(url, &mediaUrl);
  if (pl && pl->Multivariant) {
    std::string variant = PickVariant(*pl).Uri;
    log_.Infof("downloading stream playlist: {}", base::RedactSecretInUrl(variant));
    pl = co_await loadPlaylist(variant, &mediaUrl);
    // Only one level of variants is followed.
    if (pl && pl->Multivariant) pl = std::unexpected(Wrapped(ErrBadPlaylist, "a variant lists variants"));
  }
  if (!pl) co_return pl.error();
  if (pl->Encrypted) co_return Wrapped(ErrNotSupported, "encrypted segments");
  if (!pl->MapUri.empty()) {
    if (auto err = co_await loadInit(pl->MapUri)) co_return err;
  }

  started_ = true;
  // Each coroutine holds its own reference, so the session outlives the caller's pointer until
  // both have returned.
  auto self = shared_from_this();
  asio::co_spawn(ex, feed(self), [](std::exception_ptr e) { base::RecoverFrom(e); });
  asio::co_spawn(ex, run(self, std::move(*pl), std::move(mediaUrl)), [](std::exception_ptr e) { base::RecoverFrom(e); });
  co_return Error{};
}

asio::awaitable<Error> PullSession::Wait() {
  if (!started_) co_return base::ErrSessionNotStarted;
  while (!ended_) co_await endTimer_->async_wait(kTuple);
  co_return endErr_;
}

asio::awaitable<void> PullSession::sleep(std::chrono::milliseconds d) {
  waitTimer_->expires_after(d);
  co_await waitTimer_->async_wait(kTuple);
}

// Loops over: init section if needed, new segments, stall check, sleep, playlist reload. next is
// the lowest sequence number still to fetch, and discontinuity stays set until a segment has been
// fetched and can carry it into demux.
asio::awaitable<void> PullSession::run(std::shared_ptr<PullSession> self, Playlist pl, std::string mediaUrl) {
  auto& s = *self;
  // Joined at the live end; a playlist that has ended already waits for its source's restart.
  int64_t next = pl.EndList ? NewestSeq(pl) + 1 : JoinSeq(pl);
  bool prevEnd = pl.EndList;
  int64_t prevMediaSeq = pl.MediaSequence;
  bool discontinuity = false, reinit = false;
  auto lastNew = std::chrono::steady_clock::now();
  auto stallLimit = std::chrono::milliseconds(std::max(s.option_.StallTimeoutMs, 1));
  Error err;
  for (;;) {
    bool gotNew = false;
    if (!pl.MapUri.empty() && (pl.MapUri != s.initUri_ || reinit) && !s.disposed_) {
      // A new initialisation section, or a restarted source that wrote its own under the same
      // name: its tracks start a new time line.
      if (auto e = co_await s.loadInit(pl.MapUri)) {
        s.log_.Warnf("[{}] init section failed. err={}", s.UniqueKey(), e.Text());
        // Segments cannot be read without their init section, so this round fetches none. next
        // stays where it is and initUri_ or reinit still asks for the section, so it is tried
        // again after the next reload.
        pl.Segments.clear();
      } else {
        reinit = false;
      }
      discontinuity = true;
    } else if (pl.MapUri.empty() && !s.initUri_.empty()) {
      s.initUri_.clear();  // back to TS segments
      discontinuity = true;
    }
    for (const auto& seg : pl.Segments) {
      if (seg.Sequence < next || s.disposed_) continue;
      s.log_.Debugf("downloading segment: {}", base::RedactSecretInUrl(seg.Uri));
      auto body = co_await s.fetch(seg.Uri, kMaxSegmentBytes);
      // Moved on before the result is looked at: a segment that fails is skipped for good, not
      // retried.
      next = seg.Sequence + 1;
      if (!body) {
        // Gone already (rolled off) or broken: the next one joins on a new time line.
        if (!s.disposed_) s.log_.Warnf("[{}] segment skipped. err={}", s.UniqueKey(), body.error().Text());
        discontinuity = true;
        continue;
      }
      s.demux(body->bytes, seg.Discontinuity || discontinuity);
      discontinuity = false;
      gotNew = true;
      lastNew = std::chrono::steady_clock::now();
      s.wake();
    }
    if (s.disposed_) {
      err = ErrDisposed;
      break;
    }
    // Only a segment that was downloaded resets lastNew, so failed segments, failed reloads and an
    // ended playlist all run into this limit.
    if (std::chrono::steady_clock::now() - lastNew > stallLimit) {
      err = ErrStalled;
      break;
    }
    // Reloaded after a target duration when it grew, after half of one when it did not.
    auto reload = std::chrono::milliseconds(std::max<int64_t>(pl.TargetDuration, 1) * (gotNew ? 1000 : 500));
    // A target duration of 6 waits 6 s after a new segment and 3 s without one; 30 is held to 10
    // s, and 0 counts as 1.
    co_await s.sleep(std::clamp<std::chrono::milliseconds>(reload, 200ms, 10s));
    if (s.disposed_) {
      err = ErrDisposed;
      break;
    }
    std::string finalUrl;
    auto np = co_await s.loadPlaylist(mediaUrl, &finalUrl);
    if (!np || np->Multivariant) {
      // The next pass skips the remaining segments and leaves through the disposed_ check above.
      if (s.disposed_) continue;
      s.log_.Warnf("[{}] playlist reload failed. err={}", s.UniqueKey(),
                   np ? "a media playlist became a multivariant one" : np.error().Text());
      // The old playlist stays for its target duration, but none of its segments are tried again
      // before a reload succeeds.
      pl.Segments.clear();
      continue;
    }
    int64_t newest = NewestSeq(*np);
    int64_t first = np->Segments.empty() ? np->MediaSequence : np->Segments.front().Sequence;
    // Three signs of a restart: the end mark is gone, the media sequence went down, or the newest
    // segment lies behind what was fetched. With 19 fetched, next is 20: a playlist ending at 19
    // merely has no news (20 < 20 is false), one ending at 18 has restarted.
    if ((prevEnd && !np->EndList) || np->MediaSequence < prevMediaSeq || newest + 1 < next) {
      // The source started over: its numbering (and time stamps) begin again.
      s.log_.Infof("[{}] playlist restarted. media sequence={}", s.UniqueKey(), np->MediaSequence);
      next = JoinSeq(*np);
      discontinuity = true;
      reinit = true;
    } else if (next < first) {
      // Fallen behind the playlist's window: the missed segments are gone.
      next = first;
      discontinuity = true;
    }
    prevEnd = np->EndList;
    prevMediaSeq = np->MediaSequence;
    pl = std::move(*np);
  }
  s.finish(err);
}

asio::awaitable<Error> PullSession::loadInit(std::string uri) {
  log_.Debugf("downloading init section: {}", base::RedactSecretInUrl(uri));
  auto body = co_await fetch(uri, kMaxInitBytes);
  if (!body) co_return body.error();
  auto init = ParseFmp4Init(body->bytes);
  if (!init) co_return Wrapped(ErrNotSupported, init.error());
  // Stored only after a successful parse, so a failure leaves the previous section and its address
  // in use together.
  init_ = std::move(*init);
  initUri_ = std::move(uri);
  co_return Error{};
}

// An empty initUri_ means TS. All units of the segment share one arrival time, and push clears
// rebase after the first unit, so the time line is joined at most once per request for it.
void PullSession::demux(std::span<const uint8_t> segment, bool discontinuity) {
  bool rebase = discontinuity;
  int64_t now = NowMs();
  if (initUri_.empty()) {
    demuxTs(segment, rebase, now);
  } else {
    demuxFmp4(segment, rebase, now);
  }
}

void PullSession::demuxTs(std::span<const uint8_t> segment, bool& rebase, int64_t now) {
  // A new demuxer for each segment, so no parser state carries over from the one before.
  mpegts::Demuxer d;
  d.OnFrame = [&](uint8_t st, int64_t pts, int64_t dts, std::span<const uint8_t> data) {
    stat_.AddReadBytes(static_cast<int64_t>(data.size()));
    base::AvPacketPt pt = base::AvPacketPtOfTsStreamType(st);
    if (pt == base::AvPacketPtUnknown) return;
    // TS times tick at 90 kHz: 180000 / 90 = 2000 ms. The data is copied because the unit stays in
    // the queue after this callback returns.
    push(pt, dts / 90, pts / 90, base::SharedBytes::Copy(data), rebase, now);
  };
  d.Feed(segment);
  d.Flush();
}

namespace {

// Track time to ms, rounded down (negative times too).
int64_t ToMs(int64_t t, uint32_t timescale) {
  // The product is taken in 128 bits, since a large time multiplied by 1000 can overflow 64.
  // Division truncates toward zero, so inexact negative results are lowered by one: -1 at 30000
  // gives 0, then -1. The timescale must not be 0.
  int64_t ms = static_cast<int64_t>((static_cast<__int128>(t) * 1000) / timescale);
  if (t < 0 && (static_cast<__int128>(ms) * timescale != static_cast<__int128>(t) * 1000)) --ms;
  return ms;
}

}  // namespace

void PullSession::demuxFmp4(std::span<const uint8_t> segment, bool& rebase, int64_t now) {
  // A fragment holds each track's samples one after the other: they leave in decoding order.
  std::vector<base::AvPacket> units;
  // Lives for one segment, so the log gets at most one such line per segment rather than one per
  // sample.
  bool avLogged = false;
  auto res = DemuxFmp4Segment(init_, segment, [&](const Fmp4Sample& s) {
    stat_.AddReadBytes(static_cast<int64_t>(s.Data.size()));
    const Fmp4Track& t = *s.Track;
    base::AvPacket pkt;
    pkt.Timestamp = ToMs(s.Dts, t.Timescale);
    pkt.Pts = ToMs(s.Pts, t.Timescale);
    switch (t.Codec) {
      case Fmp4Codec::H264:
      case Fmp4Codec::H265: {
        auto annexb = Fmp4SampleToAnnexb(t, s);
        if (!annexb) return;
        pkt.PayloadType = t.Codec == Fmp4Codec::H264 ? base::AvPacketPtAvc : base::AvPacketPtHevc;
        pkt.Payload = base::SharedBytes::Adopt(std::move(*annexb));
        break;
      }
      case Fmp4Codec::Aac: {
        // The ADTS frame length is 13 bits; a larger unit cannot be framed and is dropped.
        if (s.Data.size() + aac::kAdtsHeaderLength > 0x1FFF) return;
        std::vector<uint8_t> frame(aac::kAdtsHeaderLength);
        if (t.Asc.PackToAdtsHeader(frame, static_cast<int>(s.Data.size()))) return;
        frame.insert(frame.end(), s.Data.begin(), s.Data.end());
        pkt.PayloadType = base::AvPacketPtAac;
        pkt.Timestamp = pkt.Pts;
        pkt.Payload = base::SharedBytes::Adopt(std::move(frame));
        break;
      }
      case Fmp4Codec::Av1:
      case Fmp4Codec::Opus:
        if (!avLogged) {
          log_.Debugf("received data from track {}, pts = {}ms", t.Codec == Fmp4Codec::Av1 ? "AV1" : "Opus", pkt.Pts);
          avLogged = true;
        }
        return;
      case Fmp4Codec::Unknown: return;
    }
    // Bounds what one segment can hold in memory; units past the limit are left out.
    if (units.size() < kMaxFmp4Samples) units.push_back(std::move(pkt));
  });
  // The units read before the error are still sorted and delivered.
  if (!res) log_.Warnf("[{}] fmp4 segment cut short. err={}", UniqueKey(), res.error());
  // Stable, so units with equal times keep their order in the file.
  std::stable_sort(units.begin(), units.end(),
                   [](const base::AvPacket& a, const base::AvPacket& b) { return a.Timestamp < b.Timestamp; });
  for (auto& u : units) push(u.PayloadType, u.Timestamp, u.Pts, std::move(u.Payload), rebase, now);
}

void PullSession::push(base::AvPacketPt pt, int64_t dtsMs, int64_t ptsMs, base::SharedBytes payload, bool& rebase,
                       int64_t now) {
  // One offset serves audio and video alike, which keeps them in step with each other; small steps
  // back between the tracks pass unchanged.
  int64_t at = dtsMs + offset_;
  if (!haveLast_) {
    // The first unit starts the time line; an edit-list shifted fMP4 track may start below 0.
    offset_ = dtsMs < 0 ? -dtsMs : 0;
  } else if (rebase || at < lastDts_ - kMaxBackStepMs || at > lastDts_ + kMaxForwardStepMs) {
    // With the last unit at 5000 and a new one at 100, the offset becomes 5000 + 40 - 100 = 4940
    // and the unit goes out at 5040.
    offset_ = lastDts_ + kJoinStepMs - dtsMs;
  }
  rebase = false;
  base::AvPacket pkt;
  pkt.PayloadType = pt;
  pkt.Timestamp = dtsMs + offset_;
  pkt.Pts = ptsMs + offset_;
  pkt.Payload = std::move(payload);
  haveLast_ = true;
  // Updated even if the queue refuses the unit, so drops do not shift the time line.
  lastDts_ = pkt.Timestamp;
  if (!queue_.Push(std::move(pkt), now)) {
    // Copied to an atomic because DroppedUnits may be read from other threads. The warning appears
    // once per run of drops and is armed again by the next unit that fits.
    dropped_.store(queue_.Dropped());
    if (!dropLogged_) log_.Warnf("[{}] unit queue full, units dropped. dropped={}", UniqueKey(), queue_.Dropped());
    dropLogged_ = true;
  } else {
    dropLogged_ = false;
  }
}

asio::awaitable<void> PullSession::feed(std::shared_ptr<PullSession> self) {
  auto& s = *self;
  while (!s.ended_ && !s.disposed_) {
    auto due = s.queue_.FrontDueMs();
    int64_t now = NowMs();
    if (!due || *due > now) {
      if (due) {
        s.feedTimer_->expires_after(std::chrono::milliseconds(*due - now));
      } else {
        // Nothing queued: sleep until wake cancels the timer.
        s.feedTimer_->expires_at(asio::steady_timer::time_point::max());
      }
      // The only place where feed gives up the strand, so a wake cannot fall between the look at
      // the queue and this wait.
      co_await s.feedTimer_->async_wait(kTuple);
      continue;
    }
    while (auto p = s.queue_.PopDue(now)) {
      // The callback or another thread may have disposed the session since the last unit.
      if (s.disposed_) break;
      if (s.onPkt_) s.onPkt_(*p);
    }
  }
  // Units not yet due when the pull ends are discarded, not delivered late.
  s.queue_.Clear();
}

void PullSession::wake() {
  if (feedTimer_) feedTimer_->cancel();
}

void PullSession::finish(Error err) {
  log_.Infof("[{}] hls client ended. err={}", UniqueKey(), err.Text());
  // The result and the flag are set before the timers are cancelled, because the woken coroutines
  // read them. A Wait that comes later sees ended_ and returns at once.
  endErr_ = err;
  ended_ = true;
  wake();
  endTimer_->cancel();
}

Error PullSession::Dispose() {
  std::shared_ptr<base::HttpRequestHandle> h;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lk(mu_);
    // A second call does nothing.
    if (disposed_.exchange(true)) return {};
    h = inflight_;
    ex = ex_;
  }
  log_.Infof("[{}] lifecycle dispose hls PullSession.", UniqueKey());
  if (h) h->Cancel();
  if (ex) {
    // The timers belong to the executor and are not touched from this thread. On a strand the
    // cancel also runs only after the coroutines have suspended, so it cannot miss a sleep that
    // was just starting; self keeps the session alive until then.
    asio::post(*ex, [self = shared_from_this()] {
      if (self->waitTimer_) self->waitTimer_->cancel();
      self->wake();
    });
  }
  return {};
}

}  // namespace hlsclient
