// For tests: the GB28181 library's cascade client in memory, answering as the library does
// (an unknown platform is "级联不存在", an offline one cannot be pushed), and a fixture with
// the store on both engines over a small "channels" table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/core/cascade/core.h"
#include "internal/core/cascade/store/cascadedb/db.h"
#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "tests/support/orm_fixture.h"

namespace cascade::app::testing {

class FakeClient : public GB28181Cascade {
 public:
  Result AddChannelWithCascade(const std::string& platform, ShareChannel ch) override {
    auto c = Held(platform);
    if (!c) return std::unexpected(ErrPlatformNotStored);
    c->WithSelection([&](std::vector<ShareChannel>& list, bool&) {
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const ShareChannel& s) { return s.PlatformChannelID == ch.PlatformChannelID; });
      if (it != list.end()) it->Enabled = ch.Enabled;
      else list.push_back(ch);
    });
    return {};
  }
  void DelCascade(const std::string& platform) override {
    std::lock_guard l(mu);
    platforms.erase(platform);
    deleted.push_back(platform);
  }
  Result DelChannelWithCascade(const std::string& platform, const std::string& channel) override {
    auto c = Held(platform);
    if (!c) return std::unexpected(ErrPlatformNotStored);
    c->WithSelection([&](std::vector<ShareChannel>& list, bool&) {
      for (auto& s : list)
        if (s.PlatformChannelID == channel) s.Enabled = false;
    });
    return {};
  }
  Result EditCustomIDWithCascade(const std::string& platform, const std::string& channel,
                                 const std::string& customID) override {
    auto c = Held(platform);
    if (!c) return std::unexpected(ErrPlatformNotStored);
    c->WithSelection([&](std::vector<ShareChannel>& list, bool&) {
      for (auto& s : list)
        if (s.PlatformChannelID == channel) return void(s.CustomID = customID);
    });
    return {};
  }
  std::vector<std::shared_ptr<::cascade::Cascade>> GetCascades() override {
    std::lock_guard l(mu);
    std::vector<std::shared_ptr<::cascade::Cascade>> out;
    for (auto& [_, c] : platforms) out.push_back(c);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->RHost > b->RHost; });
    return out;
  }
  std::expected<std::shared_ptr<::cascade::Cascade>, Error> NewCascade(std::shared_ptr<::cascade::Cascade> c) override {
    std::lock_guard l(mu);
    started.push_back(c->ID);
    if (refuse.count(c->ID)) return std::unexpected(Error("refused"));
    c->SetStatus(c->Enable ? "准备中..." : "暂停");
    platforms[c->ID] = c;
    return c;
  }
  Result PushChannelsWithCascade(const std::string& platform) override {
    auto c = Held(platform);
    if (!c) return std::unexpected(ErrPlatformNotStored);
    if (!c->Online) return std::unexpected(ErrPlatformOffline);
    return {};
  }
  Result SetChannelWithCascade(const std::string& platform, std::vector<std::shared_ptr<ShareChannel>> list,
                               bool all) override {
    auto c = Held(platform);
    if (!c) return std::unexpected(ErrPlatformNotStored);
    c->WithSelection([&](std::vector<ShareChannel>& sel, bool& allIn) {
      sel.clear();
      for (const auto& s : list) sel.push_back(*s);
      allIn = all;
    });
    return {};
  }

  std::shared_ptr<::cascade::Cascade> Held(const std::string& id) {
    std::lock_guard l(mu);
    auto it = platforms.find(id);
    return it == platforms.end() ? nullptr : it->second;
  }
  // The platform's share entries (empty when it is not held).
  std::vector<ShareChannel> Selection(const std::string& id) {
    auto c = Held(id);
    if (!c) return {};
    return c->WithSelection([](std::vector<ShareChannel>& list, bool&) { return list; });
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<::cascade::Cascade>> platforms;
  std::set<std::string> refuse;  // ids whose start fails
  std::vector<std::string> started, deleted;
};

// The store over a fresh database with a minimal channel table; channels are made by Channel.
class StoreTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(orm::Raw(db(),
                         "CREATE TABLE channels (id text PRIMARY KEY, name text NOT NULL DEFAULT '', "
                         "device_id text NOT NULL DEFAULT '', bid text NOT NULL DEFAULT '', "
                         "protocol text NOT NULL DEFAULT '')"));
    store_ = std::make_shared<cascadedb::DB>(db());
    ASSERT_TRUE(store_->AutoMigrate(true));
  }
  // A channel of device did with the device-side id bid, of a GB28181 device unless told.
  void Channel(const std::string& id, const std::string& did, const std::string& bid,
               const std::string& protocol = "GB28181") {
    ASSERT_TRUE(orm::Raw(db(), "INSERT INTO channels (id, name, device_id, bid, protocol) VALUES (?, ?, ?, ?, ?)", id,
                         "n-" + id, did, bid, protocol));
  }
  // The pair's stored row; nullopt when there is none.
  std::optional<app::CascadeWithChannels> Row(const std::string& cascadeID, const std::string& channelID) {
    std::vector<app::CascadeWithChannels> rows;
    EXPECT_TRUE(store_->FindAllChannelsByCascadeID(rows, cascadeID));
    for (auto& r : rows)
      if (r.ChannelID == channelID) return r;
    return std::nullopt;
  }
  static app::Cascade Platform(std::string id, std::string host = "10.0.0.1") {
    app::Cascade c;
    c.ServerID = std::move(id);
    c.Name = "上级";
    c.ServerHost = std::move(host);
    c.ServerPort = "5060";
    c.Username = "34020000002000000001";
    c.Password = "superior-secret";
    c.Transport = "UDP";
    c.Enabled = true;
    c.DirectorySize = 10;
    return c;
  }

  std::shared_ptr<cascadedb::DB> store_;
};

}  // namespace cascade::app::testing
