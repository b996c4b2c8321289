// The shared client's contract, and the notifier's road: events posted through a pool of one
// worker reach the receiver in the order they were raised, even past a receiver that hangs.
#include "vidadedav/pkg/base/httpsub/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "vidadedav/utils/taskpool/taskpool.h"
#include "vidadedav/utils/vornikerrors/io.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A keep-alive HTTP/1.1 receiver on loopback that records request bodies and headers.
// A body of "hang" gets no answer until the client gives up.
class Receiver {
 public:
  explicit Receiver(int status = 200) : status_(status), acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this] { Serve(); });
  }
  // Joining conns_ waits until every Handle has seen its socket end, so the tests declare the
  // receiver before the client: the client is destroyed first, and a kept-alive connection then no
  // longer holds the join.
  ~Receiver() {
    // Set before the wake-up connect, so that Serve finds it true when accept returns and leaves
    // without counting that connection.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acc_.local_endpoint(), ec);  // wakes the accept
    // Serve alone appends to conns_, so the vector may be walked without a lock only after this
    // join.
    th_.join();
    for (auto& t : conns_) t.join();
  }
  std::string Url(std::string path = "/vaz/groups") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::string LastHead() {
    std::lock_guard lk(mu_);
    return last_head_;
  }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      if (stop_ || ec) return;
      ++accepted_;
      conns_.emplace_back([this, s = std::move(s)]() mutable { Handle(std::move(s)); });
    }
  }
  // Serves one connection, request after request, until the peer closes or a read or write fails.
  // The buffer lives outside the loop because a read may bring in more bytes than the current
  // request needs.
  void Handle(tcp::socket s) {
    asio::streambuf sb;
    for (;;) {
      boost::system::error_code ec;
      // n counts the bytes up to and including the blank line; the buffer may already hold part of
      // the body behind them.
      size_t n = asio::read_until(s, sb, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(asio::buffers_begin(sb.data()), asio::buffers_begin(sb.data()) + static_cast<long>(n));
      sb.consume(n);
      size_t len = 0;
      auto p = head.find("Content-Length: ");
      // 16 is the length of the searched text, and stoul stops at the carriage return. Without the
      // field the body counts as empty.
      if (p != std::string::npos) len = std::stoul(head.substr(p + 16));
      // Only the missing part is read: of a 9-byte body with 4 bytes already buffered, 5 more are
      // awaited.
      if (sb.size() < len) asio::read(s, sb, asio::transfer_exactly(len - sb.size()), ec);
      if (ec) return;
      std::string body(asio::buffers_begin(sb.data()), asio::buffers_begin(sb.data()) + static_cast<long>(len));
      sb.consume(len);
      {
        // Recorded before the reply is written, so a test whose call has returned with an answer
        // finds its request in Bodies() and LastHead().
        std::lock_guard lk(mu_);
        bodies_.push_back(body);
        last_head_ = head;
      }
      if (body == "hang") {
        char c;
        s.read_some(asio::buffer(&c, 1), ec);  // until the client closes
        return;
      }
      // The length of 2 matches "ok" and tells the client where the reply ends, which lets it
      // reuse the connection.
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nX-Seen: 1\r\n\r\nok";
      asio::write(s, asio::buffer(reply), ec);
      if (ec) return;
    }
  }
  int status_;
  asio::io_context io_;
  tcp::acceptor acc_;
  uint16_t port_;
  std::thread th_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::string last_head_;
};

const base::HttpHeaders kJson = {{"Content-Type", {"application/json"}}};

}  // namespace

TEST(HttpClient, AnswersAreReturnedUnchanged) {
  Receiver r(404);
  base::HttpClient c;
  auto res = c.Do({}, base::HttpMethodPost, r.Url(), {{"Content-Type", {"application/json"}}, {"User-Agent", {"me"}}}, "{}");
  // An HTTP error status is an answer, not a failure: err stays empty and 404 comes through.
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(std::string(res.body.begin(), res.body.end()), "ok");
  EXPECT_EQ(res.headers["X-Seen"], std::vector<std::string>{"1"});
  std::string head = r.LastHead();
  EXPECT_NE(head.find("POST /vaz/groups HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos);
  // The client's own User-Agent replaces the one the caller passed.
  EXPECT_NE(head.find(std::string("User-Agent: ") + std::string(base::kClientUserAgent) + "\r\n"), std::string::npos);
  EXPECT_EQ(head.find("User-Agent: me"), std::string::npos);
}

TEST(HttpClient, TransportFailuresGiveStatus500) {
  base::HttpClient c;
  // A port nobody listens on: bind one and close it.
  uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  auto res = c.Do({}, base::HttpMethodPost, "http://127.0.0.1:" + std::to_string(port) + "/x", kJson, "{}");
  // A transport failure also reports 500, so only err tells it from a server that answered 500.
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.err);
  EXPECT_NE(res.err.Text().find("refused"), std::string::npos) << res.err.Text();
  auto bad = c.Do({}, base::HttpMethodGet, "::not a url", {}, "");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.err);
}

TEST(HttpClient, NotifierPostsInOrderThroughOneWorker) {
  Receiver r;
  base::HttpClient c;
  auto [pool, err] = taskpool::NewPool({[](taskpool::Option& o) {
    // One worker at most runs the tasks one at a time in posting order. Both the order check and
    // the completion signal below rest on this.
    o.InitWorkerNum = 1;
    o.MaxWorkerNum = 1;
  }});
  ASSERT_FALSE(err);
  constexpr int kEvents = 1000;
  std::atomic<int> failures{0};
  std::promise<void> done;
  for (int i = 0; i < kEvents; ++i) {
    pool->Go([&, i](std::vector<std::any>) {
      auto res = c.Do({}, base::HttpMethodPost, r.Url(), kJson, "{\"seq\":" + std::to_string(i) + "}");
      if (res.err || res.status != 200) ++failures;
      // With a single worker the last task ends after all the others, so this one signal covers
      // all 1000.
      if (i == kEvents - 1) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_EQ(failures.load(), 0);
  auto bodies = r.Bodies();
  ASSERT_EQ(bodies.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(bodies[static_cast<size_t>(i)], "{\"seq\":" + std::to_string(i) + "}");
  EXPECT_EQ(r.Accepted(), 1);  // one kept-alive connection served them all
  pool->Dispose(taskpool::DisposeTypeRunAllBlockTask);
}

TEST(HttpClient, HangingReceiverTimesOutAndTheNextEventStillGoesOut) {
  Receiver r;
  base::HttpClientSettings s;
  s.requestTimeout = std::chrono::milliseconds(300);  // the shared client uses 10 s
  base::HttpClient c(s);
  auto hung = c.Do({}, base::HttpMethodPost, r.Url(), kJson, "hang");
  EXPECT_EQ(hung.status, 500);
  ASSERT_TRUE(hung.err);
  EXPECT_TRUE(hung.err.Is(vornikerrors::ErrTimeout)) << hung.err.Text();
  // The receiver drops the connection after "hang", so this request can only succeed over a new
  // one.
  auto next = c.Do({}, base::HttpMethodPost, r.Url(), kJson, "{\"seq\":1}");
  EXPECT_FALSE(next.err);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(r.Bodies().back(), "{\"seq\":1}");
}

TEST(HttpClient, SharedClientIsOne) { EXPECT_EQ(&base::SharedHttpClient(), &base::SharedHttpClient()); }
