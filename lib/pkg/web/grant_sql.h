// Statement fragments for an ordinary user's grants, shared by every store that filters on them.
// A grant (a user_channels row, alias uc) holds unless every group share that files its channel
// for the user has expired: an expired share grants nothing, while its row stays so that an
// administrator can extend it. Expiries are Unix seconds, 0 for none; each "?" below the user
// name is the current time (ShareNow).
#pragma once

#include <chrono>
#include <cstdint>

// The share row of the alias (a literal) in force; binds: now.
#define WEB_SQL_SHARE_LIVE(gs) "(COALESCE(" gs ".expire_time, 0) = 0 OR " gs ".expire_time > ?)"

// The grant row uc in force; binds: now, now.
#define WEB_SQL_GRANT_LIVE                                                                                    \
  "(NOT EXISTS (SELECT 1 FROM group_with_channels AS gx JOIN group_shares AS sx ON sx.group_id = gx.group_id " \
  "WHERE gx.channel_id = uc.cid AND sx.username = uc.username AND NOT " WEB_SQL_SHARE_LIVE(                    \
      "sx") ") OR EXISTS (SELECT 1 FROM group_with_channels AS gy JOIN group_shares AS sy ON sy.group_id = "   \
            "gy.group_id WHERE gy.channel_id = uc.cid AND sy.username = uc.username AND " WEB_SQL_SHARE_LIVE("sy") "))"

// The user's channels and devices in force; binds: username, now, now.
#define WEB_SQL_GRANTED_CIDS "SELECT uc.cid FROM user_channels AS uc WHERE uc.username = ? AND " WEB_SQL_GRANT_LIVE
#define WEB_SQL_GRANTED_DIDS "SELECT uc.did FROM user_channels AS uc WHERE uc.username = ? AND " WEB_SQL_GRANT_LIVE

namespace web {

// The time the fragments compare expiries with.
inline std::int64_t ShareNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace web
