// The control API's test fixture: a fake observer, a storage folder of the test's own and
// a router to send requests through. Shared by the API tests and the record route tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/test/test_writer.h"
#include "vidadedav/pkg/base/snap_cache.h"
#include "vidadedav/pkg/httpapi/api/api.h"

namespace apitest {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers from tables the tests fill; remembers what reached it.
class FakeObserver : public api::IApiObserver {
 public:
  // Keyed by the name StatGroup looks up. StatAllGroup copies the values out in sorted key order,
  // not insertion order.
  std::map<std::string, base::StatGroup> groups;
  // Returned whatever name is asked for; left unset, FrameInfoGroup answers nullopt.
  std::optional<base::FramesInfo> frames;
  // Each code is copied into the matching reply. push_code serves both CtrlStartRelayPush and
  // CtrlDelRelayPush.
  int64_t kick_code = 0, stop_pull_code = 0, relay_pull_code = 0, push_code = 0;
  base::ApiCtrlStartRtpPubResp rtp_pub, pull_rtp;
  // relay_err answers both RelayRTP and DelRelayRTP, so setting it makes both return the same
  // error.
  vornikerrors::Error relay_err, dump_err, reload_err;
  // What GetConfig hands out. A ReloadConfig that succeeds without a hook overwrites it, so a test
  // can read the saved settings here.
  base::SetConfigInput stored;
  // When set, it replaces the default reload entirely: reload_err is ignored and stored stays as
  // it was unless the hook changes it.
  std::function<vornikerrors::Error(const base::SetConfigInput&)> on_reload;
  // One entry per logged call, in call order: the method name, sometimes followed by arguments.
  // The getters FrameInfoGroup, GetConfig and the Stat methods add nothing.
  std::vector<std::string> calls;

  base::ApiCtrlDelRelayPushResp CtrlDelRelayPush(const base::ApiCtrlDelRelayPushReq&) override {
    calls.push_back("CtrlDelRelayPush");
    return {{push_code, ""}};
  }
  base::ApiCtrlKickSessionResp CtrlKickSession(const base::ApiCtrlKickSessionReq& r) override {
    // Stream "cam" and session "S1" are logged as "CtrlKickSession cam S1".
    calls.push_back("CtrlKickSession " + r.StreamName + " " + r.SessionId);
    return {{kick_code, "desp"}};
  }
  base::ApiCtrlStartRtpPubResp CtrlStartPullRtp(const base::ApiCtrlStartPullRtpReq&) override {
    calls.push_back("CtrlStartPullRtp");
    return pull_rtp;
  }
  base::ApiCtrlStartRelayPullResp CtrlStartRelayPull(const base::ApiCtrlStartRelayPullReq& r) override {
    calls.push_back("CtrlStartRelayPull " + r.Url);
    return {{relay_pull_code, "desp"}, {r.StreamName, "RTMPPULL1"}};
  }
  base::ApiCtrlStartRelayPushResp CtrlStartRelayPush(const base::ApiCtrlStartRelayPushReq&) override {
    calls.push_back("CtrlStartRelayPush");
    return {{push_code, ""}};
  }
  base::ApiCtrlStartRtpPubResp CtrlStartRtpPub(const base::ApiCtrlStartRtpPubReq&) override {
    calls.push_back("CtrlStartRtpPub");
    return rtp_pub;
  }
  base::ApiCtrlStopRelayPullResp CtrlStopRelayPull(const std::string& s) override {
    calls.push_back("CtrlStopRelayPull " + s);
    return {{stop_pull_code, ""}, {"RTMPPULL1"}};
  }
  vornikerrors::Error DelRelayRTP(const std::string&, const std::string& call, const std::string&,
                                  const std::string&) override {
    calls.push_back("DelRelayRTP " + call);
    return relay_err;
  }
  std::optional<base::FramesInfo> FrameInfoGroup(const std::string&) override { return frames; }
  void GetConfig(base::SetConfigInput& in) override { in = stored; }
  void RecordsNotify(const std::string& s, bool on) override {
    calls.push_back("RecordsNotify " + s + (on ? " on" : " off"));
  }
  vornikerrors::Error RelayRTP(const base::RelayRTPInput&) override {
    calls.push_back("RelayRTP");
    return relay_err;
  }
  vornikerrors::Error ReloadConfig(const base::SetConfigInput& in) override {
    // Logged before the outcome is decided, so refused reloads show up in calls too.
    calls.push_back("ReloadConfig");
    if (on_reload) return on_reload(in);
    // With reload_err set, stored keeps the old settings and GetConfig goes on returning them.
    if (!reload_err) stored = in;
    return reload_err;
  }
  vornikerrors::Error SetRTPDump(const std::string& s, bool on) override {
    calls.push_back("SetRTPDump " + s + (on ? " on" : " off"));
    return dump_err;
  }
  void Settings(const base::SettingsInput& in) override { calls.push_back("Settings " + in.CMSURL); }
  std::vector<base::StatGroup> StatAllGroup() override {
    std::vector<base::StatGroup> out;
    for (auto& [k, g] : groups) out.push_back(g);
    return out;
  }
  std::optional<base::StatGroup> StatGroup(const std::string& s) override {
    auto it = groups.find(s);
    if (it == groups.end()) return std::nullopt;
    return it->second;
  }
  base::MorvoInfo StatMorvoInfo() override {
    return {"srv1", "GitTag=v1. GitCommitLog=abc. BuildTime=now. runtime=linux/amd64.", "0.1", "0.2", "0.3", "0.4",
            "2026-01-01 00:00:00"};
  }
  bool StopRtpPub(const std::string&, const std::string& s) override {
    calls.push_back("StopRtpPub " + s);
    return true;
  }
};

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  // Exceptions are off, so an empty or malformed body gives a discarded value rather than
  // throwing; is_discarded() tells it apart.
  json Json() const { return json::parse(body, nullptr, false); }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite, process id and test name make up the folder, such as ApiTest_4242_Kick, so test
    // processes running side by side don't share files.
    tmp_ = fs::temp_directory_path() /
           (std::string(info->test_suite_name()) + "_" + std::to_string(::getpid()) + "_" + info->name());
    // Clears leftovers of an earlier run that ended before TearDown and had the same process id.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "dump");
    fs::create_directories(tmp_ / "rec");
    // Set before Build, so the settings are in place when the server is constructed.
    obs_.stored.Storage.Path = (tmp_ / "rec").string();
    cache_ = base::NewSnapCache();
    Build(Opt());
  }
  // Storage may go anywhere in the test's folder.
  api::HttpApiOptions Opt() const {
    api::HttpApiOptions o;
    o.storage_roots = {tmp_.string()};
    return o;
  }
  void TearDown() override {
    // The router goes first because the server registered itself with it. Default member
    // destruction would run the other way round, server_ before router_.
    router_.reset();
    server_.reset();
    fs::remove_all(tmp_);
  }
  // Tests may call this again with other options. The five fields set below override the caller's
  // values, while others, such as storage_roots, pass through. obs_ and cache_ carry over to the
  // new server.
  void Build(api::HttpApiOptions o) {
    o.dump_dir = (tmp_ / "dump").string();
    // Two tries 1 ms apart, and a dump wait capped at 20 ms, keep tests of the waiting paths
    // quick.
    o.snapshot_tries = 2;
    o.snapshot_interval = std::chrono::milliseconds(1);
    o.max_dump_wait = std::chrono::milliseconds(20);
    // A borrowed pointer: cache_ keeps ownership and must outlive the server.
    o.snap_cache = cache_.get();
    router_ = std::make_unique<http::Router>();
    server_ = std::make_unique<api::HttpApiServer>(obs_, o);
    server_->AddRouter(*router_);
  }
  Reply Do(std::string method, std::string target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string ip = "127.0.0.1") {
    auto req = http::test::MakeRequest(std::move(method), std::move(target), std::move(body));
    req.remote_ip = ip;
    req.remote_addr = ip + ":40000";
    for (auto& [k, v] : headers) req.header.Add(k, v);
    http::test::RecordingWriter w;
    router_->ServeHTTP(req, w);
    return {w.status, w.header, w.body};
  }
  void WriteFile(const fs::path& p, const std::string& content) {
    // Opening an ofstream doesn't create missing folders, so they are made first.
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before a request reads the file. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path tmp_;
  FakeObserver obs_;
  std::unique_ptr<base::SnapCache> cache_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<api::HttpApiServer> server_;
};

}  // namespace apitest
