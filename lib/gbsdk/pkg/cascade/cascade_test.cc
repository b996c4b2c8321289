// The cascade server's stores and operations, without superiors.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <nlohmann/json.hpp>

#include <thread>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/server.h"

namespace cascade {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Cascade> Platform(const std::string& id, const std::string& host) {
  auto c = std::make_shared<Cascade>();
  c->ID = id;
  c->RHost = host;
  c->RPort = "5060";
  c->Domain = "3402000000";
  return c;
}

struct Fixture : ::testing::Test {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  std::shared_ptr<CascadeDB> platforms = std::make_shared<CascadeDB>();
  std::shared_ptr<pushercache::Cache> pushers =
      std::make_shared<pushercache::Cache>(std::make_shared<PusherDB>(), nullptr);
  std::shared_ptr<CascadeServer> srv;

  void SetUp() override {
    Config cfg;
    cfg.IP = "127.0.0.1";
    cfg.Domain = "3402000000";
    cfg.ID = "34020000002000000001";
    cfg.Port = "0";
    srv = NewCascadeServer(io.get_executor(), cfg, nullptr, nullptr, platforms, pushers,
                           std::make_shared<AlarmChan>(512), nullptr, nullptr);
  }
  void TearDown() override {
    srv->Close();
    srv.reset();
    guard.reset();
    th.join();
  }
  std::vector<ShareChannel> Selection(const std::string& id) {
    auto [c, found] = srv->GetCascade(id);
    if (!found) return {};
    return c->WithSelection([](std::vector<ShareChannel>& list, bool&) { return list; });
  }
};

TEST_F(Fixture, PlatformsComeSortedByHostInDescendingByteOrder) {
  EXPECT_TRUE(srv->GetCascades().empty());
  for (auto [id, host] : {std::pair{"p10", "10.0.0.10"}, {"p9", "10.0.0.9"}, {"p2", "192.168.0.2"}})
    ASSERT_TRUE(srv->NewCascade(Platform(id, host)));
  std::vector<std::string> hosts;
  for (auto& c : srv->GetCascades()) hosts.push_back(c->RHost);
  EXPECT_EQ(hosts, (std::vector<std::string>{"192.168.0.2", "10.0.0.9", "10.0.0.10"}));
  auto [p9, found] = srv->GetCascade("p9");
  ASSERT_TRUE(found);
  EXPECT_EQ(p9->RHost, "10.0.0.9");
  EXPECT_FALSE(srv->GetCascade("nothing").second);
}

TEST_F(Fixture, ANewRecordUnderAStoredIdReplacesAndStopsTheOld) {
  auto first = Platform("p1", "10.0.0.1");
  auto second = Platform("p1", "10.0.0.2");
  ASSERT_TRUE(srv->NewCascade(first));
  ASSERT_TRUE(srv->NewCascade(second));
  EXPECT_TRUE(first->Closed());  // its tick task ends
  EXPECT_FALSE(second->Closed());
  EXPECT_EQ(srv->GetCascade("p1").first, second);
  EXPECT_EQ(srv->GetCascades().size(), 1u);
}

TEST_F(Fixture, DeletingStopsThePlatformAndLeavesTheOthers) {
  auto p1 = Platform("p1", "10.0.0.1");
  auto p2 = Platform("p2", "10.0.0.2");
  srv->NewCascade(p1);
  srv->NewCascade(p2);
  srv->DelCascade("p1");
  srv->DelCascade("unknown");  // nothing happens
  EXPECT_TRUE(p1->Closed());
  EXPECT_FALSE(p2->Closed());
  EXPECT_FALSE(srv->GetCascade("p1").second);
  EXPECT_TRUE(srv->GetCascade("p2").second);
  // the cascade port still answers
  ASSERT_NE(srv->Port(), 0);
  boost::asio::io_context io2;
  boost::asio::ip::udp::socket s(io2, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string options =
      "OPTIONS sip:34020000002000000001@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
      std::to_string(s.local_endpoint().port()) +
      ";branch=z9hG4bK-c1\r\nFrom: <sip:1@3402000000>;tag=a\r\nTo: <sip:34020000002000000001@3402000000>\r\n"
      "Call-ID: cascade-opt-1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  s.send_to(boost::asio::buffer(options), {boost::asio::ip::make_address("127.0.0.1"), srv->Port()});
  std::string buf(4096, '\0');
  s.non_blocking(true);
  std::string got;
  for (int i = 0; i < 2000 && got.empty(); ++i) {
    boost::system::error_code ec;
    boost::asio::ip::udp::endpoint from;
    auto n = s.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (!ec) got = buf.substr(0, n);
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(got.starts_with("SIP/2.0 ")) << got;
}

TEST_F(Fixture, ShareSelectionOperations) {
  srv->NewCascade(Platform("p1", "10.0.0.1"));
  auto share = [](std::string pcid, std::string ch, bool on, std::string custom = "") {
    return ShareChannel{std::move(pcid), "34020000001320000001", std::move(ch), std::move(custom), on};
  };
  struct Step {
    const char* name;
    std::function<Result()> run;
    std::vector<std::tuple<std::string, std::string, std::string, bool>> want;  // pcid, channel, custom, enabled
  } steps[] = {
      {"add", [&] { return srv->AddChannelWithCascade("p1", share("a", "c1", true)); }, {{"a", "c1", "", true}}},
      {"add another", [&] { return srv->AddChannelWithCascade("p1", share("b", "c2", true)); },
       {{"a", "c1", "", true}, {"b", "c2", "", true}}},
      {"set twice the same id",
       [&] {
         return srv->SetChannelWithCascade("p1",
                                           {std::make_shared<ShareChannel>(share("a", "c1", true)),
                                            std::make_shared<ShareChannel>(share("a", "c9", false, "x")),
                                            std::make_shared<ShareChannel>(share("b", "c2", true))},
                                           false);
       },
       {{"a", "c1", "", true}, {"a", "c9", "x", false}, {"b", "c2", "", true}}},
      // both entries of "a" take the flag, their ids stay, nothing is appended
      {"add updates every match", [&] { return srv->AddChannelWithCascade("p1", share("a", "new", false)); },
       {{"a", "c1", "", false}, {"a", "c9", "x", false}, {"b", "c2", "", true}}},
      {"edit the first match", [&] { return srv->EditCustomIDWithCascade("p1", "a", "custom1"); },
       {{"a", "c1", "custom1", false}, {"a", "c9", "x", false}, {"b", "c2", "", true}}},
      {"edit no match", [&] { return srv->EditCustomIDWithCascade("p1", "zzz", "custom2"); },
       {{"a", "c1", "custom1", false}, {"a", "c9", "x", false}, {"b", "c2", "", true}}},
      {"disable", [&] { return srv->DelChannelWithCascade("p1", "b"); },
       {{"a", "c1", "custom1", false}, {"a", "c9", "x", false}, {"b", "c2", "", false}}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = s.run();
    ASSERT_TRUE(r) << r.error();
    std::vector<std::tuple<std::string, std::string, std::string, bool>> got;
    for (auto& e : Selection("p1")) got.emplace_back(e.PlatformChannelID, e.ChannelID, e.CustomID, e.Enabled);
    EXPECT_EQ(got, s.want);
  }
  EXPECT_FALSE(srv->GetCascade("p1").first->GetAllIn());
  ASSERT_TRUE(srv->SetChannelWithCascade("p1", {}, true));
  EXPECT_TRUE(srv->GetCascade("p1").first->GetAllIn());
  EXPECT_TRUE(Selection("p1").empty());
}

TEST_F(Fixture, UnknownOrOfflinePlatformsAreRefused) {
  struct {
    const char* name;
    std::function<Result()> run;
    std::string err;
  } cases[] = {
      {"add", [&] { return srv->AddChannelWithCascade("none", {}); }, "级联不存在"},
      {"del", [&] { return srv->DelChannelWithCascade("none", "a"); }, "级联不存在"},
      {"edit", [&] { return srv->EditCustomIDWithCascade("none", "a", "b"); }, "级联不存在"},
      {"set", [&] { return srv->SetChannelWithCascade("none", {}, true); }, "级联不存在"},
      {"push unknown", [&] { return srv->PushChannelsWithCascade("none"); }, "级联不存在"},
      {"push offline", [&] { return srv->PushChannelsWithCascade("p1"); }, "级联离线"},
  };
  srv->NewCascade(Platform("p1", "10.0.0.1"));
  for (auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.err) << c.name;
  }
  EXPECT_TRUE(Selection("p1").empty());
}

sip::RequestPtr Parse(const std::string& text, const std::string& sourceIp = "127.0.0.1") {
  auto r = sip::ParseMessage(text);
  auto req = std::dynamic_pointer_cast<sip::Request>(r.msg);
  if (req) req->SetSource({sourceIp, 5060});
  return req;
}

std::string Message(const std::string& from, const std::string& extra = "") {
  return "MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-u1\r\n"
         "From: <sip:" + from + "@3402000000>;tag=a\r\nTo: <sip:34020000002000000001@3402000000>\r\n"
         "Call-ID: unit-1\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

TEST(CascadeRequest, ExpiresValues) {
  struct {
    const char* header;
    std::optional<int64_t> want;
  } cases[] = {
      {"Expires: 3600\r\n", 3600},
      {"Expires:   3600  \r\n", 3600},
      {"Expires: 0\r\n", 0},
      {"Expires: \r\n", std::nullopt},
      {"Expires: 36x\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto req = Parse(Message("p1", c.header));
    ASSERT_TRUE(req) << c.header;
    auto got = CascadeServer::getExpiresFromReq(*req);
    if (c.want) {
      ASSERT_TRUE(got) << c.header << got.error();
      EXPECT_EQ(*got, *c.want) << c.header;
    } else {
      EXPECT_FALSE(got) << c.header;
    }
  }
  EXPECT_EQ(CascadeServer::getExpiresFromReq(*Parse(Message("p1"))).error(), "headers == nil");
}

TEST_F(Fixture, ARequestIsTakenOnlyFromARegisteredSuperiorsOwnHost) {
  auto known = Platform("34020000002000000009", "127.0.0.1");
  auto never = Platform("34020000002000000008", "127.0.0.1");
  srv->NewCascade(known);
  srv->NewCascade(never);
  known->UpdateLink([](Link& l) {
    l.addr = sip::Address{};
    l.source = {"127.0.0.1", 5060};
  });
  struct {
    const char* name;
    std::string from, sourceIp;
    bool taken;
  } cases[] = {
      {"registered, own host", known->ID, "127.0.0.1", true},
      {"registered, other host", known->ID, "127.0.0.2", false},
      {"stored, never registered", never->ID, "127.0.0.1", false},
      {"not stored", "34020000002000000007", "127.0.0.1", false},
  };
  for (auto& c : cases) {
    auto got = srv->parseCascadeFromRequest(*Parse(Message(c.from), c.sourceIp));
    EXPECT_EQ(got.has_value(), c.taken) << c.name;
    if (got) EXPECT_EQ(*got, known) << c.name;
    else EXPECT_EQ(got.error(), ErrCascadeNotExist) << c.name;
  }
}

TEST(CascadeRecord, JsonKeysAndWhatIsNotWritten) {
  Cascade c;
  c.ID = "34020000002000000009";
  c.UserName = "34020000002000000001";
  c.Password = "secret";
  c.RHost = "10.0.0.9";
  c.RPort = "5060";
  c.DirectorySize = 20;
  c.Online = true;
  c.LastRegistryTime = 99;
  c.AlarmSubscireStatus = true;
  c.SetStatus("在线");
  c.WithSelection([](std::vector<ShareChannel>& list, bool& all) {
    list.push_back({"a", "d", "c", "", true});
    all = true;
  });
  auto j = nlohmann::ordered_json::parse(c.MarshalBinary());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "userName", "password", "domain", "enable", "registerExpire", "isTcp",
                                            "name", "port", "host", "localIP", "localPort", "enableRecord",
                                            "enablePTZ", "directorySize", "status", "keepaliveTimeSec", "createAt",
                                            "catalogSubscireStatus", "alramSubscireStatus", "AllIn"}));
  EXPECT_EQ(j["alramSubscireStatus"], true);
  EXPECT_EQ(j["AllIn"], true);
  auto back = Cascade::UnmarshalBinary(c.MarshalBinary());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->MarshalBinary(), c.MarshalBinary());
  EXPECT_FALSE((*back)->Online);  // live state is not carried
  EXPECT_EQ((*back)->LastRegistryTime, 0);
  EXPECT_FALSE(Cascade::UnmarshalBinary("[1]"));
}

TEST(PusherRecord, SdpAsBase64AndBack) {
  Pusher p{"live1", "10.0.0.9:30000", true, "playing:c:device:d:stream", "127.0.0.1:8080", "call-1", "p1", 1, "TCP",
           "v=0\r\n", ""};
  auto j = nlohmann::json::parse(p.MarshalBinary());
  EXPECT_EQ(j["sdp"], "dj0wDQo=");
  EXPECT_EQ(j["call_id"], "call-1");
  auto back = Pusher::UnmarshalBinary(p.MarshalBinary());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sdp, "v=0\r\n");
  EXPECT_EQ(back->MarshalBinary(), p.MarshalBinary());
  EXPECT_EQ(nlohmann::json::parse(Pusher{}.MarshalBinary())["sdp"], nullptr);
  EXPECT_FALSE(Pusher::UnmarshalBinary(R"({"sdp":"***"})"));
}

TEST(Stores, CacheKeepsRelaysInMemoryAndLoadAllStartsEmpty) {
  store::SetWithRedis(false);
  store::SetWithRedis(true);  // the first call decided
  EXPECT_FALSE(store::WithRedis());
  auto db = std::make_shared<PusherDB>();
  pushercache::Cache cache(db, nullptr);
  cache.StoreAll(cache.LoadAll());
  EXPECT_FALSE(cache.Load("call-1").second);
  auto p = std::make_shared<Pusher>();
  p->CallID = "call-1";
  cache.Store("call-1", p);
  EXPECT_EQ(db->Load("call-1").first, p);
  int n = 0;
  cache.Range([&](const std::string&, const std::shared_ptr<Pusher>&) { return ++n, true; });
  EXPECT_EQ(n, 1);
  cache.Delete("call-1");
  EXPECT_FALSE(db->Load("call-1").second);
  EXPECT_EQ(cache.LoadAll()->Len(), 0);
  // StoreAll swaps the whole map
  auto m = std::make_shared<PusherDB::MapType>();
  m->Store("x", p);
  db->StoreAll(m);
  EXPECT_TRUE(cache.Load("x").second);
}

}  // namespace
}  // namespace cascade
