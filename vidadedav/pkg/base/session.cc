/*
 * Creates the identity and statistics record of a session and keeps its rates and liveness up to
 * date. NewBasicSessionStat looks the type up in a table and draws a key from the generator of the
 * row's prefix. From then on, updateStat and isAlive each compare the running byte totals with a
 * baseline of their own and then move that baseline, so their results describe the time since the
 * previous call of the same kind. The version texts and the start time are set while the program
 * loads, and LogoutStartInfo prints some of them.
 */
#include "vidadedav/pkg/base/session.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/utils/bininfo/bininfo.h"
#include "vidadedav/utils/unique/unique.h"

namespace base {

namespace {

// Works on its own copy of the text: "1.2.3" becomes "1,2,3".
std::string ReplaceDots(std::string s) {
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

struct Generators {
  std::mutex mu;  // guards inserts of prefixes outside the table
  // The transparent comparator lets a lookup use a string_view without building a string.
  // Generators live on the heap, one per prefix, and are never removed.
  std::map<std::string, std::unique_ptr<unique::SingleGenerator>, std::less<>> m;
  Generators() {
    for (const char* p :
         {UkPreCustomizePubSessionContext, UkPreRtmpServerSession, UkPreRtmpPushSession, UkPreRtmpPullSession,
          UkPreRtspServerCommandSession, UkPreRtspPubSession, UkPreRtspSubSession, UkPreRtspPushSession,
          UkPreRtspPullSession, UkPreFlvSubSession, UkPreFlvPullSession, UkPreTsSubSession, UkPrePsPubSession,
          UkPreHlsSubSession, UkPreHlsPullSession, UkPreSrtPubSession, UkPreSrtSubSession, UkPreSrtPullSession,
          UkPreRtcPubSession, UkPreRtcSubSession, UkPreFmp4SubSession, UkPreGroup, UkPreHlsMuxer, UkPreDashMuxer,
          UkPreRtmp2MpegtsRemuxer}) {
      m.emplace(p, std::make_unique<unique::SingleGenerator>(p));
    }
  }
};

// Built on the first call, so keys can be drawn even during the static initialisation of other
// source files.
Generators& Gens() {
  static Generators g;
  return g;
}

struct TypeRow {
  SessionType code;
  const char* protocol;
  const char* baseType;
  const char* prefix;
};

// Links a type code to its texts and key prefix. A code without a row gets no key, protocol or
// base type, so a new session type needs a row here as well as its constant.
constexpr TypeRow kTypes[] = {
    {SessionTypeRtmpServerSession, SessionProtocolRtmpStr, SessionBaseTypePubSubStr, UkPreRtmpServerSession},
    {SessionTypeRtmpPush, SessionProtocolRtmpStr, SessionBaseTypePushStr, UkPreRtmpPushSession},
    {SessionTypeRtmpPull, SessionProtocolRtmpStr, SessionBaseTypePullStr, UkPreRtmpPullSession},
    {SessionTypeRtspPub, SessionProtocolRtspStr, SessionBaseTypePubStr, UkPreRtspPubSession},
    {SessionTypeRtspSub, SessionProtocolRtspStr, SessionBaseTypeSubStr, UkPreRtspSubSession},
    {SessionTypeRtspPush, SessionProtocolRtspStr, SessionBaseTypePushStr, UkPreRtspPushSession},
    {SessionTypeRtspPull, SessionProtocolRtspStr, SessionBaseTypePullStr, UkPreRtspPullSession},
    {SessionTypeFlvSub, SessionProtocolFlvStr, SessionBaseTypeSubStr, UkPreFlvSubSession},
    {SessionTypeFlvPull, SessionProtocolFlvStr, SessionBaseTypePullStr, UkPreFlvPullSession},
    {SessionTypeTsSub, SessionProtocolTsStr, SessionBaseTypeSubStr, UkPreTsSubSession},
    {SessionTypePsPub, SessionProtocolPsStr, SessionBaseTypePubStr, UkPrePsPubSession},
    {SessionTypeHlsSub, SessionProtocolHlsStr, SessionBaseTypeSubStr, UkPreHlsSubSession},
    {SessionTypeHlsPull, SessionProtocolHlsStr, SessionBaseTypePullStr, UkPreHlsPullSession},
    {SessionTypeSrtPub, SessionProtocolSrtStr, SessionBaseTypePubStr, UkPreSrtPubSession},
    {SessionTypeSrtSub, SessionProtocolSrtStr, SessionBaseTypeSubStr, UkPreSrtSubSession},
    {SessionTypeSrtPull, SessionProtocolSrtStr, SessionBaseTypePullStr, UkPreSrtPullSession},
    {SessionTypeRtcPub, SessionProtocolRtcStr, SessionBaseTypePubStr, UkPreRtcPubSession},
    {SessionTypeRtcSub, SessionProtocolRtcStr, SessionBaseTypeSubStr, UkPreRtcSubSession},
    {SessionTypeFmp4Sub, SessionProtocolFmp4Str, SessionBaseTypeSubStr, UkPreFmp4SubSession},
};

// Wall-clock seconds since the epoch; a clock adjustment can make a later value smaller.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Variables in one source file are initialised from top to bottom, so this must stay above the
// texts built from it.
const std::string VersionNumber;
const std::string VersionFull = fmt::format("{} {} ({})", LibName, MorvoVersion, LibName);
const std::string VersionWithComma = ReplaceDots(VersionNumber);
const std::string ServerName = std::string(LibName) + VersionNumber;
const std::string UserAgent = std::string(LibName) + "/" + VersionNumber;
const std::string ToolText = std::string(LibName) + " " + VersionNumber;
const std::string Realm = LibName;

const vornikerrors::Error ErrSessionNotStarted = vornikerrors::Error::New("vaz.base: session has not been started yet");

// The first call fixes the text and later calls return the same string.
const std::string& StartTime() {
  static const std::string t = ReadableNowTime();
  return t;
}
// Taken when the package is loaded, not at the first question.
[[maybe_unused]] static const std::string& kStartTimeAtLoad = StartTime();

std::string GenUkByPrefix(const char* prefix) {
  Generators& g = Gens();
  auto it = g.m.find(std::string_view(prefix));
  if (it != g.m.end()) return it->second->GenUniqueKey();
  std::lock_guard lk(g.mu);
  // If another caller added the prefix after the lookup above, try_emplace keeps that entry and
  // the new generator is discarded, so the count does not restart.
  auto [nit, _] = g.m.try_emplace(prefix, std::make_unique<unique::SingleGenerator>(prefix));
  return nit->second->GenUniqueKey();
}

// Written by hand because atomics cannot be copied. The two counters are loaded one after the
// other, so a copy taken while bytes are being added may mix two moments.
BasicSessionStat& BasicSessionStat::operator=(const BasicSessionStat& o) {
  if (this == &o) return *this;
  stat_ = o.stat_;
  prevConnStat_ = o.prevConnStat_;
  staleStat_ = o.staleStat_;
  currRead_.store(o.currRead_.load());
  currWrote_.store(o.currWrote_.load());
  return *this;
}

BasicSessionStat NewBasicSessionStat(SessionType sessionType, std::string remoteAddr) {
  BasicSessionStat s;
  s.stat_.typ = sessionType;
  s.stat_.StartTime = ReadableNowTime();
  s.stat_.LastUpdateAt = NowUnix();
  s.stat_.RemoteAddr = std::move(remoteAddr);
  for (const TypeRow& r : kTypes) {
    if (r.code == sessionType) {
      s.stat_.SessionId = GenUkByPrefix(r.prefix);
      s.stat_.Protocol = r.protocol;
      s.stat_.BaseType = r.baseType;
      return s;
    }
  }
  // The record is still returned, with type, times and address set but key, protocol and base type
  // empty.
  vorniklog::Errorf("unknown session type: [{}]", sessionType);
  return s;
}

// Expects totals, not increments, and they must not fall below those of the previous call, because
// the subtraction is unsigned.
void BasicSessionStat::updateStat(uint64_t read, uint64_t wrote, uint32_t intervalSec) {
  if (intervalSec == 0) return;
  // Division truncates twice. With 10230 new bytes in 10 seconds, 81840 / 1024 gives 79, and 79 /
  // 10 gives 7.
  stat_.ReadBitrateKbits = static_cast<int64_t>(((read - prevConnStat_.read) * 8 / 1024) / intervalSec);
  stat_.WriteBitrateKbits = static_cast<int64_t>(((wrote - prevConnStat_.wrote) * 8 / 1024) / intervalSec);
  // Media flows in for PUB and PULL and out for SUB and PUSH; that direction becomes the headline
  // bitrate.
  const std::string& bt = stat_.BaseType;
  if (bt == SessionBaseTypePubStr || bt == SessionBaseTypePullStr) {
    stat_.BitrateKbits = stat_.ReadBitrateKbits;
  } else if (bt == SessionBaseTypeSubStr || bt == SessionBaseTypePushStr) {
    stat_.BitrateKbits = stat_.WriteBitrateKbits;
  } else {
    // Reached for "PUBSUB" too. Both directional rates are already stored, while BitrateKbits
    // keeps its earlier value.
    vorniklog::Errorf("invalid session base type. type={}", bt);
  }
  prevConnStat_ = {read, wrote};
  stat_.LastUpdateAt = NowUnix();
}

// Refreshes the byte sums inside the record before copying it out, so this call writes to the
// object as well.
StatSession BasicSessionStat::GetStat() {
  stat_.ReadBytesSum = currRead_.load();
  stat_.WroteBytesSum = currWrote_.load();
  return stat_;
}

std::pair<bool, bool> BasicSessionStat::isAlive(uint64_t read, uint64_t wrote) {
  // Without a baseline there is nothing to compare, so a new session counts as alive both ways.
  if (!staleStat_) {
    staleStat_ = Sums{read, wrote};
    return {true, true};
  }
  // Tests for a difference, not growth, so a drop in the totals also counts as activity.
  std::pair<bool, bool> r{read != staleStat_->read, wrote != staleStat_->wrote};
  staleStat_ = Sums{read, wrote};
  return r;
}

void LogoutStartInfo() {
  char buf[4096];
  // getcwd gives null on failure, for instance when the path exceeds the buffer; the banner then
  // shows an empty directory.
  std::string wd = getcwd(buf, sizeof buf) ? buf : "";
  std::string args;
  {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Arguments in this file each end in a zero byte. "a\0b\0" becomes "a b " and the loop below
    // trims the end. If the file cannot be read, the text stays empty.
    for (size_t i = 0; i < all.size(); ++i) args.push_back(all[i] == '\0' ? ' ' : all[i]);
    while (!args.empty() && args.back() == ' ') args.pop_back();
  }
  Log().Infof("     start: {}", StartTime());
  Log().Infof("        wd: {}", wd);
  Log().Infof("      args: {}", args);
  Log().Infof("   bininfo: {}", bininfo::StringifySingleLine());
  Log().Infof("   version: {}", VersionFull);
  Log().Infof("    github: {}", LibName);
}

}  // namespace base
