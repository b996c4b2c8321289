// Session types, unique keys, the identity texts of the stream server and the statistics
// core that every protocol session embeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lib/pkg/fn/reflect.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace base {

// Protocol number times 256 plus role number.
using SessionType = int64_t;
// 0x201 is 2 * 256 + 1. In the low byte, 1 stands for PUBSUB, 2 for PUB, 3 for SUB, 4 for PUSH and
// 5 for PULL, as the type table in session.cc pairs them.
inline constexpr SessionType SessionTypeRtmpServerSession = 0x201;
inline constexpr SessionType SessionTypeRtmpPush = 0x204;
inline constexpr SessionType SessionTypeRtmpPull = 0x205;
inline constexpr SessionType SessionTypeRtspPub = 0x302;
inline constexpr SessionType SessionTypeRtspSub = 0x303;
inline constexpr SessionType SessionTypeRtspPush = 0x304;
inline constexpr SessionType SessionTypeRtspPull = 0x305;
inline constexpr SessionType SessionTypeFlvSub = 0x403;
inline constexpr SessionType SessionTypeFlvPull = 0x405;
inline constexpr SessionType SessionTypeTsSub = 0x503;
inline constexpr SessionType SessionTypePsPub = 0x602;
inline constexpr SessionType SessionTypeHlsSub = 0x703;
inline constexpr SessionType SessionTypeHlsPull = 0x705;
inline constexpr SessionType SessionTypeSrtPub = 0x802;
inline constexpr SessionType SessionTypeSrtSub = 0x803;
inline constexpr SessionType SessionTypeSrtPull = 0x805;
inline constexpr SessionType SessionTypeRtcPub = 0x902;
inline constexpr SessionType SessionTypeRtcSub = 0x903;
// The protocol number here is ten, written A in hex: 10 * 256 + 3 = 2563.
inline constexpr SessionType SessionTypeFmp4Sub = 0xA03;

// These texts end up in StatSession::Protocol and so in the JSON output; changing one changes what
// readers of that output see.
inline constexpr const char* SessionProtocolRtmpStr = "RTMP";
inline constexpr const char* SessionProtocolRtspStr = "RTSP";
inline constexpr const char* SessionProtocolFlvStr = "FLV";
inline constexpr const char* SessionProtocolTsStr = "TS";
inline constexpr const char* SessionProtocolPsStr = "PS";
inline constexpr const char* SessionProtocolHlsStr = "HLS";
inline constexpr const char* SessionProtocolSrtStr = "SRT";
inline constexpr const char* SessionProtocolRtcStr = "RTC";
inline constexpr const char* SessionProtocolFmp4Str = "FMP4";

// updateStat compares a session's base type with these texts to choose the media direction. This
// one matches neither direction, so no headline bitrate is computed until SetBaseType replaces it.
inline constexpr const char* SessionBaseTypePubSubStr = "PUBSUB";
inline constexpr const char* SessionBaseTypePubStr = "PUB";
inline constexpr const char* SessionBaseTypeSubStr = "SUB";
inline constexpr const char* SessionBaseTypePushStr = "PUSH";
inline constexpr const char* SessionBaseTypePullStr = "PULL";

// Unique-key prefixes; each has its own process-wide counter starting at 1.
inline constexpr const char* UkPreCustomizePubSessionContext = "CUSTOMIZEPUB";
// The prefix text itself selects the counter, so two constants with equal text would share one.
inline constexpr const char* UkPreRtmpServerSession = "RTMPPUBSUB";
inline constexpr const char* UkPreRtmpPushSession = "RTMPPUSH";
inline constexpr const char* UkPreRtmpPullSession = "RTMPPULL";
// Has no session type; its keys come from GenUkRtspServerCommandSession.
inline constexpr const char* UkPreRtspServerCommandSession = "RTSPSRVCMD";
inline constexpr const char* UkPreRtspPubSession = "RTSPPUB";
inline constexpr const char* UkPreRtspSubSession = "RTSPSUB";
inline constexpr const char* UkPreRtspPushSession = "RTSPPUSH";
inline constexpr const char* UkPreRtspPullSession = "RTSPPULL";
// The key text says PUBSUB although the base type of this session is SUB, so don't derive the role
// from the key.
inline constexpr const char* UkPreFlvSubSession = "FLVPUBSUB";
inline constexpr const char* UkPreFlvPullSession = "FLVPULL";
inline constexpr const char* UkPreTsSubSession = "TSPUBSUB";
inline constexpr const char* UkPrePsPubSession = "PSPUB";
inline constexpr const char* UkPreHlsSubSession = "HLSSUB";
inline constexpr const char* UkPreHlsPullSession = "HLSPULL";
inline constexpr const char* UkPreSrtPubSession = "SRTPUB";
inline constexpr const char* UkPreSrtSubSession = "SRTSUB";
inline constexpr const char* UkPreSrtPullSession = "SRTPULL";
inline constexpr const char* UkPreRtcPubSession = "RTCPUB";
inline constexpr const char* UkPreRtcSubSession = "RTCSUB";
inline constexpr const char* UkPreFmp4SubSession = "FMP4SUB";
inline constexpr const char* UkPreGroup = "GROUP";
inline constexpr const char* UkPreHlsMuxer = "HLSMUXER";  // TS and fMP4 segmenters share it
inline constexpr const char* UkPreDashMuxer = "DASHMUXER";
inline constexpr const char* UkPreRtmp2MpegtsRemuxer = "RTMP2MPEGTS";

// The next key of one of the prefixes above ("GROUP17"); an unknown prefix gets a counter of
// its own on first use.
std::string GenUkByPrefix(const char* prefix);
// This and the next five helpers serve the prefixes that belong to no session type. Keys of typed
// sessions are drawn inside NewBasicSessionStat.
inline std::string GenUkCustomizePubSession() { return GenUkByPrefix(UkPreCustomizePubSessionContext); }
inline std::string GenUkRtspServerCommandSession() { return GenUkByPrefix(UkPreRtspServerCommandSession); }
inline std::string GenUkGroup() { return GenUkByPrefix(UkPreGroup); }
inline std::string GenUkHlsMuxer() { return GenUkByPrefix(UkPreHlsMuxer); }
inline std::string GenUkDashMuxer() { return GenUkByPrefix(UkPreDashMuxer); }
inline std::string GenUkRtmp2MpegtsRemuxer() { return GenUkByPrefix(UkPreRtmp2MpegtsRemuxer); }

// Identity texts: how the stream server names itself on the wire.
inline constexpr const char* LibName = "Brisal";
inline constexpr const char* MorvoVersion = "v0.0.1";
// The extern texts are built at run time while the program loads. Static initialisers in other
// source files can't rely on them being ready; the two constexpr names above can be used anywhere.
extern const std::string VersionNumber;     // dotted version number (empty in this build)
extern const std::string VersionFull;       // "Brisal v0.0.1 (Brisal)"
extern const std::string VersionWithComma;  // VersionNumber with "." as ","
extern const std::string ServerName;        // Server headers: name + VersionNumber
extern const std::string UserAgent;         // "Brisal/" + VersionNumber
extern const std::string ToolText;          // SDP "a=tool:": "Brisal " + VersionNumber
extern const std::string Realm;             // RTSP authentication realm
// The package's load time in the readable form.
const std::string& StartTime();

extern const vornikerrors::Error ErrSessionNotStarted;  // "vaz.base: session has not been started yet"

// Statistics of one session.
struct StatSession {
  // Empty when the record was made for an unknown type.
  std::string SessionId;
  std::string Protocol;
  std::string BaseType;
  std::string RemoteAddr;
  std::string StartTime;
  // Unix seconds, unlike StartTime, which is formatted text. Set at creation and moved by each
  // bitrate update with a non-zero interval; reading the record leaves it alone.
  int64_t LastUpdateAt = 0;
  // Both sums are totals in bytes and are refreshed when the record is fetched, not when bytes are
  // added.
  uint64_t ReadBytesSum = 0;
  uint64_t WroteBytesSum = 0;
  // A copy of the read or the write rate, chosen by BaseType; the units are 1024 bits per second,
  // rounded down.
  int64_t BitrateKbits = 0;
  int64_t ReadBitrateKbits = 0;
  int64_t WriteBitrateKbits = 0;
  SessionType typ = 0;  // never serialised
};

// What a session offers to code that does not know its protocol. BasicSessionStat has matching
// statistics calls but does not derive from this.
class ISession {
 public:
  virtual ~ISession() = default;
  virtual std::string AppName() = 0;
  virtual StatSession GetStat() = 0;
  virtual std::pair<bool, bool> IsAlive() = 0;  // (readAlive, writeAlive)
  virtual std::string RawQuery() = 0;
  virtual std::string StreamName() = 0;
  virtual std::string UniqueKey() = 0;
  virtual void UpdateStat(uint32_t intervalSec) = 0;
  virtual std::string Url() = 0;
};

class IObject {
 public:
  virtual ~IObject() = default;
  virtual std::string UniqueKey() = 0;
};

// A connection whose GetStat() gives ReadBytesSum and WroteBytesSum (the connection wrapper).
template <class C>
concept IStatable = requires(C& c) {
  { c.GetStat().ReadBytesSum } -> std::convertible_to<uint64_t>;
  { c.GetStat().WroteBytesSum } -> std::convertible_to<uint64_t>;
};

// Can be fed in two ways: through its own counters with AddReadBytes and AddWriteBytes, or from a
// connection's totals with the calls that take a conn. Use one way per session, because both share
// the same baselines and mixing them would compare unrelated totals. Only the two counters are
// atomic; calls that touch the rest must not overlap.
class BasicSessionStat {
 public:
  BasicSessionStat() = default;
  // The members first take their defaults and are then assigned. Declaring this copy also means
  // there is no implicit move, so passing a record on by value copies its strings.
  BasicSessionStat(const BasicSessionStat& o) { *this = o; }
  BasicSessionStat& operator=(const BasicSessionStat& o);

  // Lets a session that begins as "PUBSUB" take its real role once that is known. Only PUB, PULL,
  // SUB and PUSH give UpdateStat a direction for BitrateKbits.
  void SetBaseType(std::string t) { stat_.BaseType = std::move(t); }
  void SetRemoteAddr(std::string a) { stat_.RemoteAddr = std::move(a); }
  // Relaxed order is enough because the counter publishes no other data. n should not be negative:
  // the cast would wrap and lower the total.
  void AddReadBytes(int64_t n) { currRead_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed); }
  void AddWriteBytes(int64_t n) { currWrote_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed); }

  // Bitrates over the given interval; an interval of 0 leaves the record unchanged.
  void UpdateStat(uint32_t intervalSec) { updateStat(currRead_.load(), currWrote_.load(), intervalSec); }
  template <IStatable C>
  void UpdateStatWitchConn(C& conn, uint32_t intervalSec) {
    // One snapshot supplies both sums, so the two directions describe the same moment.
    auto s = conn.GetStat();
    updateStat(s.ReadBytesSum, s.WroteBytesSum, intervalSec);
  }

  StatSession GetStat();
  template <IStatable C>
  StatSession GetStatWithConn(C* conn) {
    // Once the connection is gone, the last sums read from it remain, so a final report still
    // shows its traffic.
    if (conn != nullptr) {
      auto s = conn->GetStat();
      stat_.ReadBytesSum = s.ReadBytesSum;
      stat_.WroteBytesSum = s.WroteBytesSum;
    }
    return stat_;
  }

  std::pair<bool, bool> IsAlive() { return isAlive(currRead_.load(), currWrote_.load()); }
  // The type can't be deduced from a bare nullptr, so such a call has to name it, as in
  // IsAliveWitchConn<Conn>(nullptr).
  template <IStatable C>
  std::pair<bool, bool> IsAliveWitchConn(C* conn) {
    // Shares the baseline with the normal path. After {10, 10} the first call without a connection
    // compares 10 with 0 and reports alive; the next compares 0 with 0 and does not.
    if (conn == nullptr) return isAlive(0, 0);
    auto s = conn->GetStat();
    return isAlive(s.ReadBytesSum, s.WroteBytesSum);
  }

  // Refers into this object: it is valid while the object lives and changes when another record is
  // assigned to it.
  const std::string& UniqueKey() const { return stat_.SessionId; }
  const std::string& BaseType() const { return stat_.BaseType; }

 private:
  // The factory fills the key, protocol and type directly, since no setter exists for them.
  friend BasicSessionStat NewBasicSessionStat(SessionType, std::string);
  void updateStat(uint64_t read, uint64_t wrote, uint32_t intervalSec);
  std::pair<bool, bool> isAlive(uint64_t read, uint64_t wrote);

  struct Sums {
    uint64_t read = 0;
    uint64_t wrote = 0;
  };
  StatSession stat_;
  // Totals at the last bitrate update. They start at zero, so the first update covers everything
  // since creation.
  Sums prevConnStat_;
  // Totals at the last liveness check, empty until the first one. Kept apart from prevConnStat_ so
  // that the two checks can run at different intervals.
  std::optional<Sums> staleStat_;
  // Atomic so that one thread can add bytes while another reads the totals.
  std::atomic<uint64_t> currRead_{0};
  std::atomic<uint64_t> currWrote_{0};
};

BasicSessionStat NewBasicSessionStat(SessionType sessionType, std::string remoteAddr);

// Writes the start banner through the package logger.
void LogoutStartInfo();

}  // namespace base

// The tags fix the JSON key names. A field left out here, as typ is, doesn't appear in the output,
// so a new statistic must be added in both places.
OMB_REFLECT(base::StatSession,
            OMB_FIELD(base::StatSession, SessionId, "SessionId", R"(json:"session_id")"),
            OMB_FIELD(base::StatSession, Protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(base::StatSession, BaseType, "BaseType", R"(json:"base_type")"),
            OMB_FIELD(base::StatSession, RemoteAddr, "RemoteAddr", R"(json:"remote_addr")"),
            OMB_FIELD(base::StatSession, StartTime, "StartTime", R"(json:"start_time")"),
            OMB_FIELD(base::StatSession, LastUpdateAt, "LastUpdateAt", R"(json:"last_update_at")"),
            OMB_FIELD(base::StatSession, ReadBytesSum, "ReadBytesSum", R"(json:"read_bytes_sum")"),
            OMB_FIELD(base::StatSession, WroteBytesSum, "WroteBytesSum", R"(json:"wrote_bytes_sum")"),
            OMB_FIELD(base::StatSession, BitrateKbits, "BitrateKbits", R"(json:"bitrate_kbits")"),
            OMB_FIELD(base::StatSession, ReadBitrateKbits, "ReadBitrateKbits", R"(json:"read_bitrate_kbits")"),
            OMB_FIELD(base::StatSession, WriteBitrateKbits, "WriteBitrateKbits", R"(json:"write_bitrate_kbits")"));
