// SCTP over DTLS for WebRTC data channels (usrsctp without its own threads) and the data
// channel establishment protocol (DCEP) of our one outgoing channel.
//
// usrsctp keeps process-wide state, so every call into it holds one process-wide lock; its
// callbacks (packets to send, received messages, association events) only queue what they
// get on the association and wake the association's owner, which drains the queue on its own
// loop (Take). The owner forwards the packets through its DTLS session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/utils/vornikerrors/error.h"

namespace rtc {

using vornikerrors::Error;

extern const Error ErrSctp;      // "rtc: sctp failed"
extern const Error ErrSctpFull;  // "rtc: sctp send buffer full": try again once it is writable

// DCEP message types and the payload protocol identifiers of WebRTC data channels.
inline constexpr uint8_t kDcepAck = 0x02;
inline constexpr uint8_t kDcepOpen = 0x03;
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint16_t kSctpPort = 5000;

// A DATA_CHANNEL_OPEN for an ordered channel that retransmits each message at most
// maxRetransmits times.
std::vector<uint8_t> BuildDcepOpen(std::string_view label, uint32_t maxRetransmits);

class SctpAssociation : public std::enable_shared_from_this<SctpAssociation> {
 public:
  struct Events {
    std::vector<std::vector<uint8_t>> packets;  // SCTP packets for DTLS, in order
    bool opened = false;                        // our channel is open (once)
    bool closed = false;                        // the association or our channel ended (once)
    bool writable = false;                      // after ErrSctpFull: the peer acknowledged enough
  };

  // wake: called from any thread when there is something to Take; it must only post.
  static std::shared_ptr<SctpAssociation> New(uint16_t remotePort, std::string label, uint32_t maxRetransmits,
                                              std::function<void()> wake);
  ~SctpAssociation();

  // Connects (both ends send INIT; SCTP resolves the collision).
  Error Start();
  // One SCTP packet out of a DTLS record. Longer packets than kMaxPacket are dropped.
  void Input(std::span<const uint8_t> packet);
  // One binary message on our channel; ErrSctpFull when the send buffer has no room for it
  // (nothing of it was taken), ErrSctp when the channel is not open.
  Error Send(std::span<const uint8_t> msg);
  // The last Send found the buffer full and none succeeded since.
  bool Blocked() const { return blocked_.load(std::memory_order_relaxed); }
  // Aborts the association; idempotent.
  void Close();
  Events Take();
  // Runs usrsctp's timers; any loop may call it, often (every few tens of milliseconds).
  static void HandleTimers();
  // Associations alive in the process.
  static size_t Count();

  static constexpr size_t kMaxPacket = 2048;
  static constexpr int kSendBuffer = 1 << 21;  // a cached GOP of a few Mbit/s fits
  static constexpr int kRecvBuffer = 1 << 16;  // the peer has nothing to tell us but DCEP
  static constexpr uint32_t kWritableRoom = kSendBuffer / 4;  // free bytes that make it writable

 private:
  SctpAssociation(uint16_t remotePort, std::string label, uint32_t maxRetransmits, std::function<void()> wake);
  friend struct SctpCallbacks;
  void onNotification(std::span<const uint8_t> n);
  void onMessage(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data);
  // Sends what the callbacks asked for (DCEP answers, our OPEN); g_mu held.
  void flushControl();
  void queuePacket(std::span<const uint8_t> p);
  void wakeOwner();
  Error sendOn(uint16_t sid, uint32_t ppid, std::span<const uint8_t> msg, bool reliable);

  uintptr_t id_ = 0;
  uint16_t remotePort_;
  std::string label_;
  uint32_t maxRetransmits_;
  std::function<void()> wake_;
  void* sock_ = nullptr;  // usrsctp's struct socket
  // State below only under the process-wide usrsctp lock.
  bool up_ = false, openSent_ = false, closedOnce_ = false, gone_ = false;
  std::atomic<bool> blocked_{false};
  std::vector<uint16_t> acksDue_;
  // The owner's queue, under mu_.
  std::mutex mu_;
  Events events_;
};

}  // namespace rtc
