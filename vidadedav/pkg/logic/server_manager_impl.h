// The manager's insides (not for other packages): listeners, engines, loops, the group map,
// the two channels of the main loop, and the observer side of every protocol server.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "vidadedav/pkg/base/map.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/http_serve.h"
#include "vidadedav/pkg/logic/http_serve_segments.h"
#include "vidadedav/pkg/logic/notify.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/server_manager_auth.h"
#include "vidadedav/pkg/logic/server_manager_ctrl.h"
#include "vidadedav/pkg/logic/session_loops.h"
#include "vidadedav/pkg/rtmp/server.h"
#include "vidadedav/pkg/rtsp/server.h"

namespace logic {

// "<nil>" for no error, as the stream server's logs write it.
inline std::string ErrText(const vornikerrors::Error& e) { return e ? e.Text() : "<nil>"; }

// The steps of both engines, in this order: Cors, RequestLogger, Recovery.
http::HandlerFunc Cors();
http::HandlerFunc RequestLogger();
http::HandlerFunc Recovery();

// A fixed set of event loops, one thread each, for the listeners and the sessions.
class LoopPool final : public ISessionLoops {
 public:
  explicit LoopPool(size_t n);
  ~LoopPool() override;
  boost::asio::any_io_executor Next() override;
  boost::asio::any_io_executor First() { return loops_.front()->get_executor(); }
  // Runs fn once on each loop.
  void PostEachLoop(const std::function<void()>& fn);
  // Stops every loop and joins its thread (never from a loop thread of this pool).
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::once_flag stopped_;
};

class IGroupCreator {
 public:
  virtual ~IGroupCreator() = default;
  virtual std::shared_ptr<Group> CreateGroup(const std::string& appName, const std::string& streamName) = 0;
};

// Groups by stream name alone; the app name only reaches group creation.
class SimpleGroupManager {
 public:
  explicit SimpleGroupManager(IGroupCreator* creator) : groupCreator_(creator) {}
  void DelGroup(const std::shared_ptr<Group>& group);
  std::shared_ptr<Group> GetGroup(const std::string& appName, const std::string& streamName);
  std::pair<std::shared_ptr<Group>, bool> GetOrCreateGroup(const std::string& appName, const std::string& streamName);
  // A visitor answering false removes that group; the walk goes on.
  void Iterate(const std::function<bool(const std::shared_ptr<Group>&)>& visitor);
  size_t Len() const { return groups_.size(); }

 private:
  IGroupCreator* groupCreator_;
  std::map<std::string, std::shared_ptr<Group>> groups_;
};

// The main loop's two channels. Senders wait while a channel is full; once the loop has
// ended nothing waits any more and what arrives is dropped.
class ManagerChans {
 public:
  explicit ManagerChans(size_t cap) : cap_(cap) {}
  void PutClear(std::shared_ptr<Group> g);
  void PutStat(base::StatGroup s);
  // Waits for one item or the close; false once closed.
  struct Item {
    std::shared_ptr<Group> clear;
    std::optional<base::StatGroup> stat;
  };
  bool Take(Item& out);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cvPop_, cvPush_;
  std::deque<std::shared_ptr<Group>> clear_;
  std::deque<base::StatGroup> stat_;
  size_t cap_;
  bool closed_ = false;
};

struct ServerManager::Impl final : public rtmp::IServerObserver,
                                   public rtsp::IServerObserver,
                                   public IGroupObserver,
                                   public IGroupCreator,
                                   public IHttpServerHandlerObserver,
                                   public hls::IHlsServerHandlerObserver {
  explicit Impl(Option opt);
  ~Impl() override;

  // --- construction and life ---
  void construct();
  vornikerrors::Error runLoop();
  void dispose();
  void stopListeners();
  void registerStreamRoutes();
  // Samples the heap on the first loop; once players or streams left, every loop of the stream
  // server hands its allocator cache back (AllocatorTrim).
  void startAllocatorTrim();
  void startHttp(http::Server* srv, const std::string& addr, bool tls, const std::string& cert, const std::string& key);
  void watchSignals();

  // --- group map, under mutex ---
  std::pair<std::shared_ptr<Group>, bool> getOrCreateGroupLocked(const std::string& appName, const std::string& streamName);
  std::shared_ptr<Group> getGroup(const std::string& appName, const std::string& streamName);

  // IGroupCreator
  std::shared_ptr<Group> CreateGroup(const std::string& appName, const std::string& streamName) override;

  // IGroupObserver
  void AddClearGroup(std::shared_ptr<Group> group) override;
  void CleanupDashIfNeeded(const std::string& appName, const std::string& streamName, const std::string& outPath) override;
  void CleanupHlsFmp4IfNeeded(const std::string& appName, const std::string& streamName,
                              const std::string& outPath) override;
  void CleanupHlsTsIfNeeded(const std::string& appName, const std::string& streamName, const std::string& outPath) override;
  void OnAddPubStartInfo(const base::PubStartInfo& info) override;
  void OnAddPubStopInfo(const base::PubStopInfo& info) override;
  void OnHlsMakeFmp4(const base::HlsMakeFmp4Info& info) override;
  void OnHlsMakeTs(const base::HlsMakeTsInfo& info) override;
  void OnRelayPullStart(const base::PullStartInfo& info) override;
  void OnRelayPullStop(const base::PullStopInfo& info) override;
  bool ReportStatWithFrameRecord() override;
  void UpdateStatGroup(base::StatGroup stat) override;

  // rtmp::IServerObserver (server_manager_routing.cc)
  void OnDelRtmpPubSession(rtmp::ServerSession* session) override;
  void OnDelRtmpSubSession(rtmp::ServerSession* session) override;
  vornikerrors::Error OnNewRtmpPubSession(rtmp::ServerSession* session) override;
  vornikerrors::Error OnNewRtmpSubSession(rtmp::ServerSession* session) override;
  void OnRtmpConnect(rtmp::ServerSession* session, const rtmp::ObjectPairArray& opa) override;

  // rtsp::IServerObserver (server_manager_routing.cc)
  vornikerrors::Error OnNewRtspPubSession(const std::shared_ptr<rtsp::PubSession>& session) override;
  void OnDelRtspPubSession(const std::shared_ptr<rtsp::PubSession>& session) override;
  std::pair<bool, std::string> OnNewRtspSubSessionDescribe(const std::shared_ptr<rtsp::SubSession>& session) override;
  vornikerrors::Error OnNewRtspSubSessionPlay(const std::shared_ptr<rtsp::SubSession>& session) override;
  void OnDelRtspSubSession(const std::shared_ptr<rtsp::SubSession>& session) override;

  // IHttpServerHandlerObserver (server_manager_routing.cc)
  void OnDelHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session) override;
  void OnDelHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session) override;
  void OnDelHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session) override;
  vornikerrors::Error OnNewHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session) override;
  vornikerrors::Error OnNewHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session) override;
  vornikerrors::Error OnNewHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session) override;

  // hls::IHlsServerHandlerObserver (http_serve_segments_routing.cc)
  void OnDelHlsSubSession(std::shared_ptr<hls::SubSession> session) override;
  vornikerrors::Error OnNewHlsSubSession(std::shared_ptr<hls::SubSession> session) override;
  // The HLS and DASH routes (http_serve_segments_routing.cc).
  void serveHls(http::ResponseWriter& w, http::Request& r);
  void serveDash(http::ResponseWriter& w, http::Request& r);
  // Output-folder removal after a muxer's stop (server_manager_cleanup.cc).
  void scheduleOutputCleanup(int kind, const std::string& appName, const std::string& streamName,
                             const std::string& outPath);

  // --- routing helpers shared by every protocol ---
  using AddPub = std::function<vornikerrors::Error(Group&)>;
  using GroupOp = std::function<void(Group&)>;
  vornikerrors::Error newPub(base::ISession& s, const std::string& app, const std::string& stream, bool authenticate,
                             const AddPub& add);
  void delPub(base::ISession& s, const std::string& app, const std::string& stream, const GroupOp& del);
  vornikerrors::Error newSub(base::ISession& s, const std::string& app, const std::string& stream, bool authenticate,
                             bool withFlags, const GroupOp& add);
  void delSub(base::ISession& s, const std::string& app, const std::string& stream, const GroupOp& del);

  Option option;
  std::string serverStartTime;
  std::shared_ptr<Config> config;

  std::unique_ptr<LoopPool> loops;
  std::unique_ptr<http::Router> httpEngine, httpsEngine;
  std::unique_ptr<http::Server> httpServer, httpServerTls;
  std::unique_ptr<StreamRouteRegistry> httpServerManager;
  std::unique_ptr<HttpServerHandler> httpServerHandler;
  std::unique_ptr<rtmp::Server> rtmpServer, rtmpsServer, rtmpOverQuicServer;
  std::unique_ptr<rtsp::Server> rtspServer, rtspsServer, wsRtspServer;
  std::vector<std::thread> httpThreads;
  // SRT publish and play (server_manager_srt.cc).
  std::shared_ptr<void> srt;
  void constructSrt();
  void listenSrt();  // a failure is logged and leaves SRT off
  void stopSrt();
  // WebRTC gateway and its routes (server_manager_rtc.cc).
  std::shared_ptr<void> rtc;
  void constructRtc();
  void registerRtcRoutes();
  void stopRtc();
  // The built-in GB28181 server and its /api/gb routes (server_manager_gb.cc).
  std::shared_ptr<void> gb;
  void constructGb();
  void registerGbRoutes();
  void startGb();
  void stopGb();

  std::mutex mutex;  // the group map
  SimpleGroupManager groupManager{this};
  OnHookSessionFn onHookSession;

  std::shared_ptr<INotifyHandler> notifyHandler;
  std::unique_ptr<NotifyDispatch> nh;
  std::unique_ptr<ManagerChans> chans;
  // The latest record of each stream, shared with its report (immutable once made).
  base::Map<std::string, std::shared_ptr<const base::StatGroup>> sgsMap;
  std::shared_ptr<IAuthentication> authentication;
  // The control operations' own state (server_manager_ctrl.cc); shared with their tasks.
  std::shared_ptr<CtrlState> ctrl = std::make_shared<CtrlState>();
  // The control API on both engines (server_manager_ctrl.cc): its server and the observer
  // that forwards to owner.
  ServerManager* owner = nullptr;
  std::shared_ptr<void> api;
  void registerApiRoutes();

  std::unique_ptr<boost::asio::signal_set> signals;

  // Life state, under lifeMu.
  std::mutex lifeMu;
  std::condition_variable lifeCv;
  bool running = false;
  bool ended = false;
  std::once_flag disposeOnce;
  std::atomic<bool> disposing{false};
  BoundAddrs bound;

  // HLS and DASH serving with the tracked HLS viewers' group entries (keyed by HLS session).
  std::unique_ptr<SegmentServing> segments;
  base::Map<const void*, std::shared_ptr<HlsSubSessionAdapter>> hlsSubs;
  // Last member: delayed clean-ups stop reaching the manager before anything else goes.
  std::unique_ptr<LifeToken<Impl>> cleanupLife = std::make_unique<LifeToken<Impl>>(this);
};

}  // namespace logic
