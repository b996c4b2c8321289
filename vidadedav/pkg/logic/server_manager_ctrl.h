// What the manager's control operations keep (not for other packages): the storage-settings
// lock and the one-shot accept tasks of TCPA cascade relays, stopped with the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <condition_variable>
#include <utility>
#include <vector>

#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace logic {

struct CtrlState {
  // GetConfig and ReloadConfig one at a time.
  std::mutex storageMu;
  // A storage path set through the API must lie in one of these (made at construction).
  std::vector<std::string> storageRoots;

  std::atomic<bool> stop{false};
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int running = 0;  // tasks started by Go and not yet ended
  // Starts fn as a task on the blocking pool. False after Stop.
  bool Go(std::function<void()> fn);

  // Ends the accept tasks and waits for them (they poll the flag at least every 100 ms).
  void Stop();
  ~CtrlState() { Stop(); }
};

// "host:port" split like the platform's address splitter (errors "address %s: ...").
std::pair<std::string, std::string> SplitHostPort(const std::string& hostport, vornikerrors::Error& err);

// A non-blocking UDP or TCP socket as a cascade hook: TCP packets that cannot be written at
// once wait in a bounded buffer; past the bound whole packets are dropped, never parts.
class SocketRelayConn final : public IRtpRelayConn {
 public:
  static constexpr size_t kMaxPending = 1 << 20;
  SocketRelayConn(int fd, bool tcp, std::string remote);
  ~SocketRelayConn() override;
  std::string Network() const override { return tcp_ ? "tcp" : "udp"; }
  std::string RemoteAddr() const override { return remote_; }
  void WritePacket(std::span<const uint8_t> prefix, std::span<const uint8_t> pkt) override;
  void Close() override;

 private:
  void flushLocked();
  std::mutex mu_;
  int fd_;
  const bool tcp_;
  const std::string remote_;
  std::vector<uint8_t> pending_;
  size_t pendingOff_ = 0;
};

// Dials "udp" or "tcp" to host:port within the time limit (no DNS beyond the system resolver).
std::pair<std::shared_ptr<SocketRelayConn>, vornikerrors::Error> DialRelay(const std::string& network,
                                                                           const std::string& host,
                                                                           const std::string& port,
                                                                           std::chrono::milliseconds limit);

}  // namespace logic
