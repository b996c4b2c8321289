// Route handlers of the control API, grouped by the files that hold them.
#pragma once

#include <expected>
#include <string>

#include "platform/http/context.h"
#include "vidadedav/pkg/httpapi/api/api.h"

namespace api::handlers {

struct Env {
  IApiObserver& obs;
  const HttpApiOptions& opt;
};

// Statistics and session control (handlers_stat.cc).
void statGroupHandler(const Env& e, http::Context& c);
void statGroupHandler2(const Env& e, http::Context& c);
void statFrameInfoHandler(const Env& e, http::Context& c);
void statAllGroupHandler(const Env& e, http::Context& c);
void statMorvoInfoHandler(const Env& e, http::Context& c);
void statListGroupsHandler(const Env& e, http::Context& c);
void statGroupInDetailsHandler(const Env& e, http::Context& c);
void statGroupOutDetailsHandler(const Env& e, http::Context& c);
void ctrlStartRelayPullHandler(const Env& e, http::Context& c);
void ctrlStopRelayPullHandler(const Env& e, http::Context& c);
void ctrlKickSessionHandler(const Env& e, http::Context& c);
void ctrlStartRelayPushHandler(const Env& e, http::Context& c);
void ctrlDelRelayPushHandler(const Env& e, http::Context& c);
void ctrlStartRtpPubHandler(const Env& e, http::Context& c);
void ctrlStopRtpPubHandler(const Env& e, http::Context& c);
void ctrlStartPullRtpHandler(const Env& e, http::Context& c);

// Recordings (handlers_records.cc).
http::HandlerFunc findRecords(const Env& e);
http::HandlerFunc findRecordsMonth(const Env& e);
http::HandlerFunc getRecords(const Env& e);
http::HandlerFunc delRecords(const Env& e);
http::HandlerFunc recordsNotify(const Env& e);
void recordCors(http::Context& c);
void recordFile(const Env& e, http::Context& c);
// The request's raw query carries a token that admits the stream of the recording file it
// asks for.
bool RecordTokenValid(const Env& e, http::Context& c);

// Configuration, snapshot, RTP relay and dump (handlers_config.cc).
http::HandlerFunc getConfig(const Env& e);
http::HandlerFunc setConfig(const Env& e);
http::HandlerFunc settings(const Env& e);
void snapshot(const Env& e, http::Context& c);
void relayRTP(const Env& e, http::Context& c);
void delRelayRTP(const Env& e, http::Context& c);
void rtpDump(const Env& e, http::Context& c);

// The two pages (pages.cc).
void webUIHandler(const Env& e, http::Context& c);
void apiList(http::Context& c);

// The stored storage path made absolute; the error text when it cannot be.
std::expected<std::string, std::string> StoragePath(const Env& e);

}  // namespace api::handlers
