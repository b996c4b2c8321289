/*
 * Builds a stream server from its settings, runs it and takes it down. Construction loads the
 * settings and creates the notifier, the loops and the listeners without opening a port; runLoop
 * then opens the ports and stays in a loop that takes statistics and group removals from
 * ManagerChans. Groups report through the observer methods, which feed those queues or the
 * notification dispatch, so the map is cleaned up on runLoop's thread. Disposal runs once, from a
 * signal, a failed start or the owner: it stops the listeners, disposes the groups and closes the
 * queues, which ends runLoop. The mutex guards the group map and the session hook, while lifeMu
 * guards running, ended and the bound addresses. The loops must stop last, because the servers and
 * sessions work on them.
 */
#include "vidadedav/pkg/logic/server_manager.h"

#include <signal.h>
#include <string.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/pkg/conc/ebr.h"
#include "platform/profiler/profiler.h"
#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/logic/allocator_trim.h"
#include "vidadedav/pkg/logic/group_sub_writer.h"
#include "vidadedav/pkg/logic/notify_http.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"
#include "vidadedav/utils/bininfo/bininfo.h"
#include "vidadedav/utils/connection/connection.h"

namespace logic {

namespace asio = boost::asio;

// ---------------------------------------------------------------- loops

LoopPool::LoopPool(size_t n) {
  if (n == 0) n = 1;
  // All loops and their guards exist before the first thread starts. The guard keeps an idle loop
  // from returning, and the hint of 1 matches the single thread that runs it.
  for (size_t i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
  }
  for (auto& l : loops_) {
    threads_.emplace_back([ctx = l.get()] {
      // An exception leaves the run call but not the loop itself, so the thread goes back in and
      // carries on with the remaining handlers. A normal return means the loop was stopped, and
      // the thread ends.
      for (;;) {
        try {
          // Each loop has this one thread: its players' writers write from it at once.
          connection::RunOwnLoop(*ctx);
          return;
        } catch (...) {
          base::Recover();  // a failing handler ends only itself; the loop goes on
        }
      }
    });
  }
}

LoopPool::~LoopPool() { Stop(); }

asio::any_io_executor LoopPool::Next() {
  // Round robin: with 4 loops the counter values 3, 4 and 5 give loops 3, 0 and 1. Relaxed order
  // is enough, since callers need distinct counts and nothing else is published through the
  // counter.
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

void LoopPool::PostEachLoop(const std::function<void()>& fn) {
  // Posts and returns without waiting; each loop gets its own copy of fn and runs it on its own
  // thread. What fn refers to must therefore outlive this call.
  for (auto& l : loops_) asio::post(*l, fn);
}

void LoopPool::Stop() {
  // Both the destructor and the manager call Stop, so the work is done once, and a second caller
  // waits until the first is through. Handlers still queued on a stopped loop are not run.
  std::call_once(stopped_, [this] {
    guards_.clear();
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) {
      // Stop can be reached from a handler on one of these loops. A thread cannot join itself, so
      // that one is detached and the others are joined.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else if (t.joinable())
        t.join();
    }
    // What the loops' threads retired and left behind (players' set entries) is freed now,
    // while the loops that their writers post to still exist, not by some later guard after
    // the loops are gone.
    conc::ebr::Collect();
  });
}

// ---------------------------------------------------------------- group map

void SimpleGroupManager::DelGroup(const std::shared_ptr<Group>& group) { groups_.erase(group->StreamName()); }

// The application name plays no part in the lookup: groups are kept by stream name alone, so the
// same stream name under two applications means one group.
std::shared_ptr<Group> SimpleGroupManager::GetGroup(const std::string&, const std::string& streamName) {
  auto it = groups_.find(streamName);
  return it == groups_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<Group>, bool> SimpleGroupManager::GetOrCreateGroup(const std::string& appName,
                                                                             const std::string& streamName) {
  // The second value tells whether the group was made by this call. If \"live\" created cam1 and
  // another application asks for cam1, it gets the existing group and false; the first
  // application's name stays.
  if (auto it = groups_.find(streamName); it != groups_.end()) return {it->second, false};
  auto g = groupCreator_->CreateGroup(appName, streamName);
  groups_[streamName] = g;
  return {g, true};
}

// The visitor returns false to have its entry removed. The loop goes on from the iterator that
// erase returns, so the visitor must not change the map itself.
void SimpleGroupManager::Iterate(const std::function<bool(const std::shared_ptr<Group>&)>& visitor) {
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (!visitor(it->second))
      it = groups_.erase(it);
    else
      ++it;
  }
}

// ---------------------------------------------------------------- channels

void ManagerChans::PutClear(std::shared_ptr<Group> g) {
  std::unique_lock lk(mu_);
  // A full queue makes the reporting thread wait, which bounds the memory a burst can take. The
  // limit applies to each queue separately, and a closed queue drops the group silently.
  cvPush_.wait(lk, [&] { return closed_ || clear_.size() < cap_; });
  if (closed_) return;
  clear_.push_back(std::move(g));
  cvPop_.notify_one();
}

void ManagerChans::PutStat(base::StatGroup s) {
  std::unique_lock lk(mu_);
  cvPush_.wait(lk, [&] { return closed_ || stat_.size() < cap_; });
  if (closed_) return;
  stat_.push_back(std::move(s));
  cvPop_.notify_one();
}

// Fills one of the two fields in out and leaves the other as it was, so the caller has to empty
// what it used before the next call. False means closed, even if something had been queued.
bool ManagerChans::Take(Item& out) {
  std::unique_lock lk(mu_);
  cvPop_.wait(lk, [&] { return closed_ || !clear_.empty() || !stat_.empty(); });
  if (closed_) return false;
  // Alternate fairly enough: removals first, they are rare and keep the map small.
  if (!clear_.empty()) {
    out.clear = std::move(clear_.front());
    clear_.pop_front();
  } else {
    out.stat = std::move(stat_.front());
    stat_.pop_front();
  }
  cvPush_.notify_one();
  return true;
}

void ManagerChans::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // Queued entries are dropped rather than handed out, which also lets go of the groups held here.
  // Then both sides are woken: the taker returns false and blocked reporters return without
  // storing.
  clear_.clear();
  stat_.clear();
  cvPop_.notify_all();
  cvPush_.notify_all();
}

// ---------------------------------------------------------------- construction

namespace {

[[noreturn]] void ExitWithUsage() {
  std::fprintf(stderr,
               "Usage of the stream server:\n  -c string\n        specify conf file\n"
               "Example:\n  ./vaz -c ./conf/vaz.conf.json\n");
  std::exit(1);
}

std::string ReadFileOrExit(const std::string& path) {
  // Opened as binary so the bytes arrive unchanged. A file that cannot be opened ends the process
  // with status 1, so the caller gets no error to handle.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "read conf file failed. file=%s err=%s\n", path.c_str(), strerror(errno));
    std::exit(1);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MkdirRecordFolder(bool on, const std::string& path, const char* what) {
  if (!on) return;
  std::error_code ec;
  // The error-code form does not throw on a file system error, and a folder that already exists is
  // no error. A missing record folder is logged and the server starts all the same.
  std::filesystem::create_directories(path, ec);
  if (!ec) {
    std::filesystem::permissions(path, std::filesystem::perms::all, std::filesystem::perm_options::add, ec);
    // Widening the mode is an extra: its failure is wiped here, so that the check below reports
    // just a folder that could not be made.
    ec.clear();
  }
  if (ec) base::Log().Errorf("record {} mkdir error. path={}, err={}", what, path, ec.message());
}

size_t LoopCount() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, which becomes one loop. 2 cores
  // give 2 loops and 16 cores give 4.
  return std::clamp<size_t>(n == 0 ? 1 : n, 1, 4);
}

// The signal names as the stream server's log has always written them.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return strsignal(sig);
  }
}

}  // namespace

base::MorvoInfo MorvoInfoOf(const ServerManager::Impl& impl);
void RegisterDebugRoutes(ServerManager::Impl& impl);  // server_manager_debug.cc

ServerManager::Impl::Impl(Option opt) : option(std::move(opt)) {}

ServerManager::Impl::~Impl() {
  // Repeats nothing if the manager was already disposed. It also covers a construct() that threw
  // halfway, which is why the disposal checks its pointers and loops may still be null here.
  dispose();
  if (loops) loops->Stop();
}

void ServerManager::Impl::construct() {
  serverStartTime = base::ReadableNowTime();

  // The settings come from the first source that is there: a ready object, then raw text, then a
  // named file, then the usual places. The ready object is shared and not copied, so its owner and
  // the manager see the same settings.
  if (option.Config) {
    config = option.Config;
    loadConfAndInitLog(*config);
  } else {
    std::string raw = option.ConfRawContent;
    if (raw.empty()) {
      std::string file = option.ConfFilename;
      if (file.empty()) {
        base::Log().Warnf("config file did not specify in the command line, try to load it in the usual path.");
        file = firstExistDefaultConfFilename();
        if (file.empty()) ExitWithUsage();
      }
      raw = ReadFileOrExit(file);
    }
    config = std::make_shared<Config>(LoadConfAndInitLog(raw));
  }
  base::LogoutStartInfo();

  SetupSegmentFileLayers(*config);
  // The folder the settings gave at start stays allowed when the API sets it again.
  ctrl->storageRoots = {config->HttpApiConfig.StorageRoot.empty() ? std::string(::storage::kDefaultPath)
                                                                 : config->HttpApiConfig.StorageRoot,
                        config->Bootstrap.Storage.Path};

  const auto& rec = config->RecordConfig;
  MkdirRecordFolder(rec.EnableFlv, rec.FlvOutPath, "flv");
  MkdirRecordFolder(rec.EnableMpegts, rec.MpegtsOutPath, "mpegts");
  MkdirRecordFolder(rec.EnableFmp4, rec.Fmp4OutPath, "fmp4");

  // Small sizes are replaced and not raised to the limit: 0 and 999 both give 2048, while 1000 is
  // kept as 1000.
  chans = std::make_unique<ManagerChans>(config->ManagerChanSize < 1000 ? 2048 : config->ManagerChanSize);

  notifyHandler = option.NotifyHandler;
  if (!notifyHandler) {
    notifyHandler = NewHttpNotify(config->HttpNotifyConfig, config->ServerId,
                                  NotifyServerAddr(config->LanIP, config->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr));
  }
  // A handler from the options and the built-in HTTP one are both put behind the dispatch, so the
  // threads that raise events do not run the handler themselves.
  nh = std::make_unique<NotifyDispatch>(notifyHandler);

  // Must come before the servers below, which take the first loop's executor as they are built.
  loops = std::make_unique<LoopPool>(LoopCount());

  const auto& flv = config->HttpflvConfig.CommonHttpServerConfig;
  const auto& ts = config->HttptsConfig.CommonHttpServerConfig;
  const auto& hls = config->HlsConfig.CommonHttpServerConfig;
  const auto& hlsFmp4 = config->HlsConfig.Fmp4;
  const auto& rtc = config->RtcConfig.CommonHttpServerConfig;
  const auto& api = config->HttpApiConfig.CommonHttpServerConfig;
  const auto& pprof = config->PprofConfig.CommonHttpServerConfig;
  const auto& fmp4 = config->HttpFmp4Config.CommonHttpServerConfig;
  bool anyHttp = flv.Enable || flv.EnableHttps || ts.Enable || ts.EnableHttps || hls.Enable || hls.EnableHttps ||
                 rtc.Enable || rtc.EnableHttps || api.Enable || api.EnableHttps || pprof.Enable || pprof.EnableHttps ||
                 fmp4.Enable || fmp4.EnableHttps;
  if (anyHttp) {
    auto middlewares = [](http::Router& r) { r.Use(Cors(), RequestLogger(), Recovery()); };
    // An engine is made only when some service wants its scheme. The null pointer carries that
    // decision on: route registration and runLoop skip a scheme without an engine.
    if (flv.Enable || ts.Enable || hls.Enable || hlsFmp4.Enable || rtc.Enable || api.Enable || pprof.Enable ||
        fmp4.Enable) {
      httpEngine = std::make_unique<http::Router>();
      middlewares(*httpEngine);
    }
    if (flv.EnableHttps || ts.EnableHttps || hls.EnableHttps || hlsFmp4.EnableHttps || rtc.EnableHttps ||
        api.EnableHttps || pprof.EnableHttps || fmp4.EnableHttps) {
      httpsEngine = std::make_unique<http::Router>();
      middlewares(*httpsEngine);
    }
    httpServerManager = std::make_unique<StreamRouteRegistry>();
    httpServerHandler = std::make_unique<HttpServerHandler>(this, [this] { return loops->Next(); });
  }

  rtmp::ServerOption ro;
  // The servers accept on the first loop, but each call of this function gives the next loop in
  // turn, which spreads the sessions over the pool.
  ro.SessionExecutor = [this] { return loops->Next(); };
  const auto& rc = config->RtmpConfig;
  // Creates the server object only; the port is opened by Listen in runLoop. A listener that is
  // switched off stays null, and the later steps test for that.
  if (rc.Enable) rtmpServer = std::make_unique<rtmp::Server>(loops->First(), rc.Addr, this, ro);
  if (rc.RtmpsEnable) rtmpsServer = std::make_unique<rtmp::Server>(loops->First(), rc.RtmpsAddr, this, ro);
  if (rc.RtmpOverQuicEnable)
    rtmpOverQuicServer = std::make_unique<rtmp::Server>(loops->First(), rc.RtmpOverQuicAddr, this, ro);
  rtsp::ServerOption so;
  so.SessionExecutor = [this] { return loops->Next(); };
  const auto& sc = config->RtspConfig;
  so.Auth = {sc.ServerAuthConfig.AuthEnable, sc.ServerAuthConfig.AuthMethod, sc.ServerAuthConfig.UserName,
             sc.ServerAuthConfig.PassWord};
  // One failure count for the three listeners: a guesser cannot move on to the next port.
  so.Throttle = std::make_shared<rtsp::AuthThrottle>();
  so.MaxConnsPerAddr = sc.MaxConnsPerAddr;
  if (sc.Enable) rtspServer = std::make_unique<rtsp::Server>(loops->First(), sc.Addr, this, so);
  if (sc.RtspsEnable) rtspsServer = std::make_unique<rtsp::Server>(loops->First(), sc.RtspsAddr, this, so);
  if (sc.WsRtspEnable) {
    // A copy, so the WebSocket flag does not reach the plain listeners. The throttle is a shared
    // pointer, so the copy still counts failures together with them.
    auto wso = so;
    wso.WebSocket = true;
    wsRtspServer = std::make_unique<rtsp::Server>(loops->First(), sc.WsRtspAddr, this, wso);
  }
  constructSrt();
  constructRtc();
  constructGb();

  authentication = option.Authentication;
  if (!authentication) authentication = std::make_shared<SimpleAuthCtx>(config->SimpleAuthConfig);
  // Needs authentication to be set first. The route lambdas use segments without a check, which
  // holds because runLoop registers them only when httpServerHandler exists, the same condition as
  // here.
  if (httpServerHandler) segments = std::make_unique<SegmentServing>(*config, authentication, this);
}

// ---------------------------------------------------------------- start and main loop

void ServerManager::Impl::registerStreamRoutes() {
  struct Row {
    const CommonHttpServerConfig& c;
    const char* kind;
    StreamRouteRegistry::Handler h;
    std::function<bool(const http::Request&)> onLoop;  // the requests that never block
  };
  auto sub = [this](http::ResponseWriter& w, http::Request& r) { httpServerHandler->ServeSubSession(w, r); };
  auto hls = [this](http::ResponseWriter& w, http::Request& r) { serveHls(w, r); };
  auto dash = [this](http::ResponseWriter& w, http::Request& r) { serveDash(w, r); };
  // Playlists and segments go out from the loop without a hand-over to the pool and back.
  auto hlsOnLoop = [this](const http::Request& r) { return segments->ServesOnLoop(r); };
  // A plain HTTP/1.x player joins its group from the loop, as an RTMP player does, so a ramp
  // of players grows no handler threads; its admission must not wait either.
  auto subOnLoop = [this](const http::Request& r) { return segments->AuthNeverBlocks() && PlayerTakesConnAtOnce(r); };
  // FLV, TS and fMP4 players share one handler and differ in pattern and switches. The DASH row
  // leaves onLoop empty, so none of its requests are marked as fit to run on the loop.
  const Row rows[] = {{config->HttpflvConfig.CommonHttpServerConfig, "sub", sub, subOnLoop},
                      {config->HttptsConfig.CommonHttpServerConfig, "sub", sub, subOnLoop},
                      {config->HttpFmp4Config.CommonHttpServerConfig, "sub", sub, subOnLoop},
                      {config->HlsConfig.CommonHttpServerConfig, "hls", hls, hlsOnLoop},
                      {config->HlsConfig.Fmp4, "hls", hls, hlsOnLoop},
                      {config->DashConfig.CommonHttpServerConfig, "dash", dash}};
  for (const auto& row : rows) {
    if (!row.c.UrlPattern.starts_with('/')) continue;  // the router takes only absolute patterns
    if (row.c.Enable && httpEngine)
      (void)httpServerManager->AddHandler("GET", row.c.UrlPattern, row.kind, row.h, *httpEngine, row.onLoop);
    if (row.c.EnableHttps && httpsEngine)
      (void)httpServerManager->AddHandler("GET", row.c.UrlPattern, row.kind, row.h, *httpsEngine, row.onLoop);
  }
}

void ServerManager::Impl::startHttp(http::Server* srv, const std::string& addr, bool tls, const std::string& cert,
                                    const std::string& key) {
  const char* name = tls ? "https" : "http";
  // Listening is done on the caller's thread, so a bad address shows at once and the port is known
  // below. A failure is logged and the rest of the server goes on without this listener.
  http::Error err = tls ? srv->ListenTLS(cert, key) : srv->Listen();
  if (err) {
    base::Log().Infof("vaz {} stop. addr={}", name, addr);
    return;
  }
  base::Log().Infof("vaz {} listen. addr={}", name, addr);
  // Uses the port the server really got, so a configured port 0 shows up as a usable number. The
  // host is always written as loopback, whatever the listen address says.
  std::string bound = "127.0.0.1:" + std::to_string(srv->Port());
  {
    std::lock_guard lk(lifeMu);
    (tls ? this->bound.Https : this->bound.Http) = bound;
  }
  // The thread keeps a bare pointer to the server, so the server must outlive it. stopListeners
  // keeps that rule by shutting the server down and joining the thread.
  httpThreads.emplace_back([srv, addr, name] {
    http::Error e = srv->Serve();
    if (e) base::Log().Infof("vaz {} stop. addr={}", name, addr);
  });
}

namespace {

constexpr auto kAllocatorSampleEvery = std::chrono::seconds(5);

asio::awaitable<void> SampleAllocator(ServerManager::Impl* m) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  AllocatorTrim trim;
  for (;;) {
    t.expires_after(kAllocatorSampleEvery);
    co_await t.async_wait(asio::use_awaitable);
    // Checked right after the wait, before m's loops and servers are touched, because a disposal
    // may have begun during the five seconds.
    if (m->disposing.load()) co_return;
    auto heap = profiler::AllocatorHeap();
    if (!heap) co_return;  // glibc: nothing to hand back
    if (!trim.Sample(heap->allocated)) continue;
    base::Log().Infof("hand the allocator's caches back. in_use={} thread_caches={}", heap->allocated,
                      heap->thread_caches);
    // The loops that served the players, and the shared writers' pool (two threads: two posts
    // reach both, mostly).
    m->loops->PostEachLoop(profiler::ReleaseThreadCache);
    if (m->httpServer) m->httpServer->PostEachLoop(profiler::ReleaseThreadCache);
    if (m->httpServerTls) m->httpServerTls->PostEachLoop(profiler::ReleaseThreadCache);
    for (int k = 0; k < 2; ++k) asio::post(SubWriterPoolExecutor(), profiler::ReleaseThreadCache);
  }
}

}  // namespace

void ServerManager::Impl::startAllocatorTrim() {
  // Without figures from the allocator the sampler would end at its first turn, so it is not
  // started at all.
  if (!profiler::AllocatorHeap()) return;
  asio::co_spawn(loops->First(), SampleAllocator(this), [](std::exception_ptr e) {
    if (e) base::RecoverFrom(e);
  });
}

void ServerManager::Impl::watchSignals() {
  signals = std::make_unique<asio::signal_set>(loops->First(), SIGUSR1, SIGUSR2, SIGINT);
  // Armed once, so the first signal starts the disposal and later ones find no waiting handler.
  // All three signals are treated alike.
  signals->async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;  // cancelled by the disposal
    base::Log().Infof("recv signal. s={}", SignalName(sig));
    // Handed over and not run here: the disposal joins threads and may wait seconds for the HTTP
    // servers, which would hold up the first loop, where the listeners accept.
    base::GoSafe([this] { dispose(); });
  });
}

vornikerrors::Error ServerManager::Impl::runLoop() {
  {
    std::lock_guard lk(lifeMu);
    // Covers a disposal between construction and this call. Going on would open ports that the
    // finished disposal can no longer close, since it runs once.
    if (ended) return {};  // disposed before it ran
  }
  // Raised before any port is open, so the start notice goes into the dispatch ahead of events
  // from clients.
  nh->OnServerStart(MorvoInfoOf(*this));
  // Debug pages, the control API and the data view come with the control issue.

  // Before anything listens, so a signal never finds the process without its handler.
  watchSignals();
  if (httpServerHandler) registerStreamRoutes();
  registerRtcRoutes();
  RegisterDebugRoutes(*this);
  registerApiRoutes();
  registerGbRoutes();

  const auto& dh = config->DefaultHttpConfig.CommonHttpAddrConfig;
  if (httpEngine) {
    http::ServerOptions o;
    o.addr = dh.HttpListenAddr;
    o.handler = httpEngine->AsHandler();
    // Lets the HTTP server ask, for each request, whether the route's onLoop check allows it to be
    // answered straight from the loop.
    o.on_loop = httpEngine->OnLoopCheck();
    o.loops = static_cast<int>(LoopCount());  // segment and playlist answers spread over the cores
    o.h2c = true;
    o.h2_idle_timeout = std::chrono::seconds(60);
    httpServer = std::make_unique<http::Server>(std::move(o));
    startHttp(httpServer.get(), dh.HttpListenAddr, false, "", "");
  }
  if (httpsEngine) {
    http::ServerOptions o;
    o.addr = dh.HttpsListenAddr;
    o.handler = httpsEngine->AsHandler();
    o.on_loop = httpsEngine->OnLoopCheck();
    o.loops = static_cast<int>(LoopCount());
    httpServerTls = std::make_unique<http::Server>(std::move(o));
    startHttp(httpServerTls.get(), dh.HttpsListenAddr, true, dh.HttpsCertFile, dh.HttpsKeyFile);
  }

  // Shared by the RTMP and RTSP servers, hence the generic parameter. An exception and a returned
  // error come separately: the first is recovered so that it does not escape into the loop, the
  // second is logged.
  auto runServer = [this](auto* s) {
    asio::co_spawn(loops->First(), s->RunLoop(), [this](std::exception_ptr e, vornikerrors::Error err) {
      if (e) base::RecoverFrom(e);
      // The accept error that the disposal itself causes is no failure.
      if (err && !disposing.load()) base::Log().Errorf("{}", err.Text());
    });
  };
  if (rtmpServer) {
    if (auto err = rtmpServer->Listen()) {
      // A half-started manager lets its ports go, so the start loop can run a new one.
      dispose();
      return err;
    }
    runServer(rtmpServer.get());
  }
  // SRT is an add-on listener: a bad or taken address leaves it off, not the whole server.
  listenSrt();
  const auto& rc = config->RtmpConfig;
  if (rtmpsServer) {
    // A failed secure listener is not fatal: its pointer is reset, so the address list and the
    // disposal further on skip it. The plain RTMP listener above ends the start instead.
    if (rtmpsServer->ListenWithTLS(rc.RtmpsCertFile, rc.RtmpsKeyFile))
      rtmpsServer.reset();
    else
      runServer(rtmpsServer.get());
  }
  if (rtmpOverQuicServer) {
    // Uses the RTMPS certificate and key; the QUIC listener has none of its own in the settings
    // read here.
    if (rtmpOverQuicServer->ListenWithQuic(rc.RtmpsCertFile, rc.RtmpsKeyFile))
      rtmpOverQuicServer.reset();
    else
      runServer(rtmpOverQuicServer.get());
  }


  if (rtspServer) {
    if (auto err = rtspServer->Listen()) {
      // By now the HTTP and RTMP listeners may be running, so the disposal takes them down before
      // the error goes back to the caller.
      dispose();
      return err;
    }
    runServer(rtspServer.get());
  }
  if (rtspsServer) {
    const auto& sc = config->RtspConfig;
    if (rtspsServer->ListenWithTLS(sc.RtspsCertFile, sc.RtspsKeyFile))
      rtspsServer.reset();
    else
      runServer(rtspsServer.get());
  }
  if (wsRtspServer) {
    if (auto err = wsRtspServer->Listen()) {
      base::Log().Errorf("{}", err.Text());
      wsRtspServer.reset();
    } else {
      runServer(wsRtspServer.get());
    }
  }
  startGb();
  startAllocatorTrim();

  base::UpdateInfo update;
  sgsMap.Range([&](const std::string&, const std::shared_ptr<const base::StatGroup>& s) {
    update.Groups.push_back(*s);
    return true;
  });
  nh->OnUpdate(std::move(update));

  {
    // The addresses and running are set under one lock after the listeners are open. Whoever sees
    // running as true therefore also sees the complete list.
    std::lock_guard lk(lifeMu);
    if (rtmpServer) bound.Rtmp = rtmpServer->ListenAddr();
    if (rtmpsServer) bound.Rtmps = rtmpsServer->ListenAddr();
    if (rtmpOverQuicServer) bound.RtmpOverQuic = rtmpOverQuicServer->ListenAddr();
    if (rtspServer) bound.Rtsp = rtspServer->ListenAddr();
    if (rtspsServer) bound.Rtsps = rtspsServer->ListenAddr();
    if (wsRtspServer) bound.WsRtsp = wsRtspServer->ListenAddr();
    running = true;
  }
  lifeCv.notify_all();

  ManagerChans::Item item;
  // This thread is the one that takes from the queues, so records are stored and reported in the
  // order they come out. The loop ends when dispose() closes the queues.
  while (chans->Take(item)) {
    if (item.stat) {
      // The record lists every player: one immutable record is shared by the map (the API's
      // reads) and the report, so neither copies its rows.
      auto rec = std::make_shared<const base::StatGroup>(std::move(*item.stat));
      // Moving the record out leaves the optional still holding a value. Without the reset, a
      // removal taken next would enter this branch again and its group would stay in the map.
      item.stat.reset();
      std::optional<base::FramesInfo> fi;
      if (config->ReportStatWithFrameRecord) {
        fi.emplace();
        fi->EventCommonInfo.AppName = rec->AppName;
        fi->EventCommonInfo.StreamName = rec->StreamName;
        // The frames have to be copied before rec is moved into the report below, and only when
        // they are reported separately; otherwise the copy is saved.
        fi->FrameInfos = rec->FrameInfos;
      }
      sgsMap.Put(rec->StreamName, std::shared_ptr<const base::StatGroup>(rec));
      base::StatInfo si;
      si.Stat = std::move(rec);
      nh->ReportStat(std::move(si));
      if (fi) nh->ReportFrameInfo(std::move(*fi));
    } else if (item.clear) {
      // The name is kept for the statistics entry, which is deleted after the group has left the
      // map, outside the mutex.
      std::string name = item.clear->StreamName();
      {
        std::lock_guard lk(mutex);
        groupManager.DelGroup(item.clear);
      }
      sgsMap.LoadAndDelete(name);
      // Lets go of the group now. Otherwise this variable would keep it alive until the next
      // removal comes along, which may take long on a quiet server.
      item.clear.reset();
    }
  }
  {
    std::lock_guard lk(lifeMu);
    running = false;
    ended = true;
  }
  lifeCv.notify_all();
  return {};
}

void ServerManager::Impl::stopListeners() {
  for (auto* s : {rtmpServer.get(), rtmpsServer.get(), rtmpOverQuicServer.get()})
    if (s) s->Dispose();
  stopSrt();
  stopRtc();
  stopGb();
  for (auto* s : {rtspServer.get(), rtspsServer.get(), wsRtspServer.get()})
    if (s) s->Dispose();
  // Players are taken over from the HTTP servers, so nothing long-lived holds a shutdown up.
  for (auto* s : {httpServer.get(), httpServerTls.get()})
    if (s) (void)s->Shutdown(std::chrono::seconds(5));
  for (auto& t : httpThreads)
    if (t.joinable()) t.join();
  httpThreads.clear();
  if (signals) {
    auto sig = signals.get();
    // The signal set is waited on from the first loop and is not safe to use from two threads, so
    // the cancel is posted there. The pending wait then ends with an error code and starts no
    // second disposal.
    asio::post(loops->First(), [sig] {
      boost::system::error_code ec;
      sig->cancel(ec);
    });
  }
}

void ServerManager::Impl::dispose() {
  // Several paths lead here: a signal, a failed start, the owner and the destructors. One does the
  // work and callers at the same time wait for it, so a return means that the disposal is
  // complete.
  std::call_once(disposeOnce, [this] {
    base::Log().Debugf("dispose server manager.");
    // Set before the listeners stop, so the accept errors this causes are not logged as failures
    // and the allocator sampling ends.
    disposing.store(true);
    if (!config) return;  // never built
    stopListeners();
    {
      std::lock_guard lk(mutex);
      groupManager.Iterate([](const std::shared_ptr<Group>& g) {
        g->Dispose();
        // Pull and push tasks run on the process's shared loops and may end after this
        // manager: what they report then goes nowhere.
        g->DetachObserver();
        // True keeps the entry: the groups are disposed but stay in the map, so no entry is erased
        // while the map is walked.
        return true;
      });
    }
    ctrl->Stop();
    if (notifyHandler) notifyHandler->Dispose();
    // Wakes runLoop, which then returns, and frees reporters that wait on a full queue. It comes
    // after the groups' disposal, so until then their reports can still be taken.
    if (chans) chans->Close();
    {
      std::lock_guard lk(lifeMu);
      // runLoop sets this too, but it may never have been called; WaitRunning would then sit out
      // its whole timeout.
      ended = true;
    }
    lifeCv.notify_all();
  });
}

// ---------------------------------------------------------------- groups

std::shared_ptr<Group> ServerManager::Impl::CreateGroup(const std::string& appName, const std::string& streamName) {
  std::shared_ptr<Config> conf = config;
  if (option.ModConfigGroupCreator) {
    // The hook gets a copy to change, so its edits reach this one group. Without a hook all groups
    // share the manager's settings object.
    conf = std::make_shared<Config>(*config);
    option.ModConfigGroupCreator(appName, streamName, *conf);
  }
  GroupOption go;
  // Read while the mutex is held, since groups are created through getOrCreateGroupLocked. The
  // group takes the hook set at this moment.
  go.onHookSession = onHookSession;
  go.Loops = loops.get();
  return NewGroup(appName, streamName, conf, std::move(go), this);
}

// The caller must hold the mutex: the lookup and the creation have to be one step, or two callers
// could each create a group for the same stream.
std::pair<std::shared_ptr<Group>, bool> ServerManager::Impl::getOrCreateGroupLocked(const std::string& appName,
                                                                                   const std::string& streamName) {
  // No exit waiter per group: it would only hold a thread until the group's disposal, which
  // nothing here waits for.
  return groupManager.GetOrCreateGroup(appName, streamName);
}

std::shared_ptr<Group> ServerManager::Impl::getGroup(const std::string& appName, const std::string& streamName) {
  std::lock_guard lk(mutex);
  return groupManager.GetGroup(appName, streamName);
}

// Only queues the group, so a group can report its own end without touching the map from inside
// its own call. It waits while the queue is full; runLoop does the removal.
void ServerManager::Impl::AddClearGroup(std::shared_ptr<Group> group) { chans->PutClear(std::move(group)); }
void ServerManager::Impl::UpdateStatGroup(base::StatGroup stat) { chans->PutStat(std::move(stat)); }
bool ServerManager::Impl::ReportStatWithFrameRecord() { return config->ReportStatWithFrameRecord; }


// These events skip the queues and go to the dispatch directly, so a slow notification receiver
// does not hold up the group that raises them.
void ServerManager::Impl::OnAddPubStartInfo(const base::PubStartInfo& info) { nh->OnPubStart(info); }
void ServerManager::Impl::OnAddPubStopInfo(const base::PubStopInfo& info) { nh->OnPubStop(info); }
void ServerManager::Impl::OnHlsMakeFmp4(const base::HlsMakeFmp4Info& info) { nh->OnHlsMakeFmp4(info); }
void ServerManager::Impl::OnHlsMakeTs(const base::HlsMakeTsInfo& info) { nh->OnHlsMakeTs(info); }
void ServerManager::Impl::OnRelayPullStart(const base::PullStartInfo& info) { nh->OnRelayPullStart(info); }
void ServerManager::Impl::OnRelayPullStop(const base::PullStopInfo& info) { nh->OnRelayPullStop(info); }

// ---------------------------------------------------------------- ServerManager

ServerManager::ServerManager(Option opt) : impl_(std::make_shared<Impl>(std::move(opt))) {
  // Set before construct(), which already hands the Impl out to the servers and handlers it
  // builds.
  impl_->owner = this;
  impl_->construct();
}
ServerManager::~ServerManager() {
  // The listeners and groups must be down before their loops stop. The loops are stopped here
  // explicitly, because impl_ is shared and its own destructor may run later.
  impl_->dispose();
  impl_->loops->Stop();
}

std::pair<std::shared_ptr<ICustomizePubSessionContext>, vornikerrors::Error> ServerManager::AddCustomizePubSession(
    const std::string& streamName) {
  std::shared_ptr<Group> g;
  {
    // The lock covers finding or creating the group and is gone before the group is called, so the
    // group's work does not block other lookups. The group is created with an empty application
    // name.
    std::lock_guard lk(impl_->mutex);
    g = impl_->getOrCreateGroupLocked("", streamName).first;
  }
  return g->AddCustomizePubSession(streamName);
}

void ServerManager::DelCustomizePubSession(const std::shared_ptr<ICustomizePubSessionContext>& ctx) {
  // A null session is ignored, and so is one whose group is already gone, so calling this late
  // does no harm.
  if (!ctx) return;
  if (auto g = impl_->getGroup("", ctx->StreamName())) g->DelCustomizePubSession(ctx);
}

// The control operations live in server_manager_ctrl.cc.

void ServerManager::Dispose() { impl_->dispose(); }
// Blocks the calling thread until the manager is disposed. An error comes back only if the plain
// RTMP or RTSP listener could not start.
vornikerrors::Error ServerManager::RunLoop() { return impl_->runLoop(); }

std::vector<base::StatGroup> ServerManager::StatAllGroup() {
  std::vector<base::StatGroup> out;
  impl_->sgsMap.Range([&](const std::string&, const std::shared_ptr<const base::StatGroup>& s) {
    out.push_back(*s);
    return true;
  });
  return out;
}

std::optional<base::StatGroup> ServerManager::StatGroup(const std::string& streamName) {
  // Reads the last reported record and not the group itself: a group that has not reported yet
  // gives nullopt. The result is a copy, so later reports do not change it.
  auto [s, ok] = impl_->sgsMap.Load(streamName);
  if (!ok) return std::nullopt;
  return *s;
}

base::MorvoInfo MorvoInfoOf(const ServerManager::Impl& impl) {
  base::MorvoInfo m;
  m.ServerId = impl.config->ServerId;
  m.BinInfo = bininfo::StringifySingleLine();
  // The API, notification and web page versions all repeat the server's version; they are not
  // counted separately.
  m.MorvoVersion = base::MorvoVersion;
  m.ApiVersion = base::MorvoVersion;
  m.NotifyVersion = base::MorvoVersion;
  m.WebUiVersion = base::MorvoVersion;
  m.StartTime = impl.serverStartTime;
  return m;
}

base::MorvoInfo ServerManager::StatMorvoInfo() { return MorvoInfoOf(*impl_); }

void ServerManager::WithOnHookSession(OnHookSessionFn fn) {
  // Takes effect for groups created from now on; existing ones keep the hook they were given.
  std::lock_guard lk(impl_->mutex);
  impl_->onHookSession = std::move(fn);
}

std::pair<std::shared_ptr<Group>, bool> ServerManager::GetOrCreateGroup(const std::string& appName,
                                                                        const std::string& streamName) {
  std::lock_guard lk(impl_->mutex);
  return impl_->getOrCreateGroupLocked(appName, streamName);
}

std::shared_ptr<Group> ServerManager::GetGroup(const std::string& appName, const std::string& streamName) {
  return impl_->getGroup(appName, streamName);
}

void ServerManager::DelGroup(const std::shared_ptr<Group>& group) {
  std::lock_guard lk(impl_->mutex);
  impl_->groupManager.DelGroup(group);
}

size_t ServerManager::GroupCount() {
  std::lock_guard lk(impl_->mutex);
  return impl_->groupManager.Len();
}

const std::shared_ptr<logic::Config>& ServerManager::GetConfig() const { return impl_->config; }
const std::string& ServerManager::ServerStartTime() const { return impl_->serverStartTime; }

bool ServerManager::WaitRunning(int64_t timeoutMs) {
  std::unique_lock lk(impl_->lifeMu);
  // Also wakes when the manager has ended, so a failed start does not cost the caller the full
  // timeout. The result is false both then and on a timeout.
  impl_->lifeCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return impl_->running || impl_->ended; });
  return impl_->running;
}

BoundAddrs ServerManager::GetBoundAddrs() const {
  // A copy taken under the lock. The HTTP addresses are filled in as those servers open, the RTMP
  // and RTSP ones just before running turns true, so callers should use WaitRunning first.
  std::lock_guard lk(impl_->lifeMu);
  return impl_->bound;
}

std::shared_ptr<ServerManager> NewServerManager(const std::vector<ModOption>& modOptions) {
  Option o;
  // Applied in order, so a later option overrides an earlier one that sets the same field; empty
  // functions are skipped.
  for (const auto& m : modOptions)
    if (m) m(o);
  return std::make_shared<ServerManager>(std::move(o));
}

}  // namespace logic
