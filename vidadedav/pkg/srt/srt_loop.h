// One thread waits on libsrt's epoll for every SRT socket of a server and runs each socket's
// handler there; handlers only move bytes and hand work to the sessions' executors.
#pragma once

#include <srt/srt.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace srt {

class Loop {
 public:
  using Handler = std::function<void(int events)>;
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Start();
  // Stops and joins the thread (never from a handler).
  void Stop();
  // tick: the handler is also called with no events about every 100 ms (time-outs).
  bool Add(SRTSOCKET s, int events, Handler h, bool tick = false);
  void Modify(SRTSOCKET s, int events);
  void Remove(SRTSOCKET s);

 private:
  void run();

  int eid_ = -1;
  std::mutex mu_;
  std::map<SRTSOCKET, std::shared_ptr<Handler>> handlers_;
  std::map<SRTSOCKET, std::weak_ptr<Handler>> tickers_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// The loop of the SRT callers (pulls), started on first use and kept for the process.
std::shared_ptr<Loop> SharedLoop();

}  // namespace srt
