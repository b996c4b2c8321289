/*
 * Builds the session part of an event from one GetStat snapshot, plus the URL, the names and the
 * query read from the session itself.
 */
#include "vidadedav/pkg/base/event.h"

namespace base {

SessionEventCommonInfo session2EventCommonInfo(ISession& session) {
  SessionEventCommonInfo info;
  // One call, so both byte sums come from the same snapshot.
  StatSession stat = session.GetStat();
  info.SessionId = stat.SessionId;
  info.Protocol = stat.Protocol;
  info.BaseType = stat.BaseType;
  info.RemoteAddr = stat.RemoteAddr;
  info.ReadBytesSum = stat.ReadBytesSum;
  info.WroteBytesSum = stat.WroteBytesSum;
  info.Url = session.Url();
  info.EventCommonInfo.AppName = session.AppName();
  info.EventCommonInfo.StreamName = session.StreamName();
  info.UrlParam = session.RawQuery();
  return info;
}

}  // namespace base
