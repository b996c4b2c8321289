// HLS and DASH requests of the manager's engines: the HLS route checks playlist requests (and,
// with HLS authentication on, segment requests) against the stream authentication, the DASH
// route its manifests and segments whenever players are checked; then both routes answer
// from their file layers, never outside the output root.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vidadedav/pkg/hls/server_handler.h"
#include "vidadedav/pkg/logic/group_sessions.h"

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http
namespace dash {
class ServerHandler;
}

namespace logic {

struct Config;
class IAuthentication;

// Sets the HLS and DASH file layers' memory modes from the configuration (only for the
// outputs that are switched on; the first call of the process decides).
void SetupSegmentFileLayers(const Config& config);

class SegmentServing {
 public:
  // observer receives the tracked HLS viewers; auth checks playlists (and segments when
  // segment checks are on).
  SegmentServing(const Config& config, std::shared_ptr<IAuthentication> auth, hls::IHlsServerHandlerObserver* observer);
  ~SegmentServing();
  SegmentServing(const SegmentServing&) = delete;
  SegmentServing& operator=(const SegmentServing&) = delete;

  void ServeHls(http::ResponseWriter& w, http::Request& r);
  // Whether ServeHls answers this request without blocking, so it may run on the HTTP loop: a
  // file from the memory layer, a cached disk playlist (a stat), an opened segment sent with
  // sendfile or a mapped one. Not so for a tracked viewer's first playlist (its session joins
  // its group through the manager) or with the host's own authentication (unknown cost).
  bool ServesOnLoop(const http::Request& r) const;
  void ServeDash(http::ResponseWriter& w, http::Request& r);

  hls::ServerHandler& Hls() { return *hls_; }
  bool SegmentAuthOn() const { return segmentAuth_; }
  // No check, or the simple one (a digest of the name): never waits.
  bool AuthNeverBlocks() const { return authOnLoop_; }

 private:
  std::string hlsOutPath_;
  std::shared_ptr<IAuthentication> auth_;
  bool segmentAuth_ = false;
  bool authOnLoop_ = false;  // no check, or the simple one (a digest of the name)
  std::unique_ptr<hls::ServerHandler> hls_;
  std::unique_ptr<dash::ServerHandler> dash_;
};

// A tracked HLS viewer as the group counts it: its bytes come from the HLS session, its
// bit rate from the group's own computation.
class HlsSubSessionAdapter final : public IHlsSubSession {
 public:
  explicit HlsSubSessionAdapter(std::shared_ptr<hls::SubSession> s) : s_(std::move(s)) {}

  std::string AppName() override { return s_->AppName(); }
  base::StatSession GetStat() override;
  std::pair<bool, bool> IsAlive() override { return s_->IsAlive(); }
  std::string RawQuery() override { return s_->RawQuery(); }
  std::string StreamName() override { return s_->StreamName(); }
  std::string UniqueKey() override { return s_->UniqueKey(); }
  void UpdateStat(uint32_t intervalSec) override { s_->UpdateStat(intervalSec); }
  std::string Url() override { return s_->Url(); }

  void SetLogAppAndStream(const std::string& app, const std::string& stream) override {
    s_->SetLogAppAndStream(app, stream);
  }
  uint64_t CurrWroteBytes() override { return s_->GetStat().WroteBytesSum; }
  uint64_t PrevWroteBytes() override { return prev_.load(); }
  void SetPrevWroteBytes(uint64_t n) override { prev_.store(n); }
  void SetBitrateKbits(int64_t kbits) override { kbits_.store(kbits); }

  const std::shared_ptr<hls::SubSession>& Inner() const { return s_; }

 private:
  std::shared_ptr<hls::SubSession> s_;
  std::atomic<uint64_t> prev_{0};
  std::atomic<int64_t> kbits_{-1};  // -1: the group has not computed one yet
};

}  // namespace logic

namespace logic {

// Lets a delayed task reach its owner only while the owner exists: the owner keeps the token
// as a member, the task keeps a share; the owner's end waits for a task that is inside.
template <class T>
class LifeToken {
 public:
  struct State {
    explicit State(T* o) : owner(o) {}
    std::mutex mu;
    T* owner;
  };
  explicit LifeToken(T* owner) : s_(std::make_shared<State>(owner)) {}
  ~LifeToken() {
    std::lock_guard lk(s_->mu);
    s_->owner = nullptr;
  }
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;

  std::shared_ptr<State> Share() const { return s_; }
  // Calls fn(owner) with the owner kept alive; false when it has gone.
  template <class F>
  static bool With(const std::shared_ptr<State>& s, F&& fn) {
    std::lock_guard lk(s->mu);
    if (!s->owner) return false;
    fn(*s->owner);
    return true;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace logic
