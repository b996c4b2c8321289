#include "vidadedav/pkg/storage/cloud/s3.h"

#include <ctime>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "vidadedav/pkg/storage/cloud/sigv4.h"

namespace cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxReplyBody = 1 << 20;  // error documents are small

vornikerrors::Error Fail(std::string text) { return vornikerrors::Error::New(std::move(text)); }

std::string AmzDate(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string XmlElement(const std::string& body, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  size_t a = body.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  size_t b = body.find(close, a);
  return b == std::string::npos ? std::string() : body.substr(a, b - a);
}

struct Endpoint {
  bool tls = true;
  std::string host;      // without brackets
  std::string port;      // always set
  std::string hostHeader;  // host[:port] as the server expects it
  std::string url;
};

class HttpS3Client : public S3Client {
 public:
  HttpS3Client(SessionConfig c, Endpoint ep, vornikerrors::Error parseErr)
      : c_(std::move(c)), ep_(std::move(ep)), parseErr_(std::move(parseErr)) {
    if (c_.Region.empty()) c_.Region = "us-east-1";
  }

  const std::string& EndpointURL() const override { return ep_.url; }

  vornikerrors::Error PutObject(Deadline deadline, const std::string& bucket, const std::string& key,
                                std::span<const uint8_t> body) override {
    if (parseErr_) return parseErr_;
    std::string target = UriEncodePath("/" + bucket + "/" + key);
    std::string payloadHash = HexSha256(body);
    std::string date = AmzDate(std::chrono::system_clock::now());
    SignInput in;
    in.method = "PUT";
    in.canonicalUri = target;
    in.headers = {{"host", ep_.hostHeader}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date}};
    in.payloadHash = payloadHash;
    in.accessKey = c_.AccessKey;
    in.secretKey = c_.SecretKey;
    in.region = c_.Region;
    in.amzDate = date;

    http::request<http::buffer_body> req{http::verb::put, target, 11};
    req.set(http::field::host, ep_.hostHeader);
    req.set(http::field::user_agent, "vaz-storage");
    req.set(http::field::content_type, "application/octet-stream");
    req.set("x-amz-content-sha256", payloadHash);
    req.set("x-amz-date", date);
    req.set(http::field::authorization, SignV4(in));
    req.content_length(body.size());
    req.body().data = const_cast<uint8_t*>(body.data());
    req.body().size = body.size();
    req.body().more = false;
    return ep_.tls ? Send<true>(req, deadline) : Send<false>(req, deadline);
  }

 private:
  template <bool kTls>
  vornikerrors::Error Send(http::request<http::buffer_body>& req, Deadline deadline) {
    asio::io_context ioc(1);
    beast::error_code ec;
    // Each step runs to completion on the private loop; the stream's expiry is the deadline.
    auto run = [&] {
      ioc.restart();
      ioc.run();
    };
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type results;
    resolver.async_resolve(ep_.host, ep_.port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      results = std::move(r);
    });
    run();
    if (ec) return Fail(fmt::format("dial tcp {}: {}", ep_.hostHeader, ec.message()));
    if (std::chrono::steady_clock::now() >= deadline) return Fail("context deadline exceeded");

    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    std::unique_ptr<beast::tcp_stream> plain;
    beast::tcp_stream* tcpStream;
    if constexpr (kTls) {
      tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc, TlsContext());
      tls->set_verify_callback(asio::ssl::host_name_verification(ep_.host));
      SSL_set_tlsext_host_name(tls->native_handle(), ep_.host.c_str());
      tcpStream = &beast::get_lowest_layer(*tls);
    } else {
      plain = std::make_unique<beast::tcp_stream>(ioc);
      tcpStream = plain.get();
    }
    tcpStream->expires_at(deadline);
    tcpStream->async_connect(results, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
    run();
    if (ec) return TransportError(ec);
    if constexpr (kTls) {
      tls->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
      run();
      if (ec) return TransportError(ec);
    }
    auto exchange = [&](auto& stream) -> vornikerrors::Error {
      http::async_write(stream, req, [&](beast::error_code e, size_t) { ec = e; });
      run();
      if (ec) return TransportError(ec);
      beast::flat_buffer buf;
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxReplyBody);
      http::async_read(stream, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
      run();
      if (ec) return TransportError(ec);
      const auto& res = parser.get();
      if (res.result_int() / 100 == 2) return {};
      std::string code = XmlElement(res.body(), "Code");
      std::string msg = XmlElement(res.body(), "Message");
      if (code.empty()) code = std::string(res.reason());
      return Fail(fmt::format("{}: {}\n\tstatus code: {}", code, msg, res.result_int()));
    };
    vornikerrors::Error err = kTls ? exchange(*tls) : exchange(*plain);
    beast::error_code ignored;
    tcpStream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    return err;
  }

  vornikerrors::Error TransportError(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return Fail("context deadline exceeded");
    return Fail(fmt::format("Put \"{}\": {}", ep_.url, ec.message()));
  }

  // One verifying TLS context per client, made on the first https call.
  asio::ssl::context& TlsContext() {
    std::call_once(sslOnce_, [this] {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      ssl_->set_default_verify_paths();
      ssl_->set_verify_mode(asio::ssl::verify_peer);
    });
    return *ssl_;
  }

  std::once_flag sslOnce_;
  std::unique_ptr<asio::ssl::context> ssl_;
  SessionConfig c_;
  Endpoint ep_;
  vornikerrors::Error parseErr_;
};

}  // namespace

std::shared_ptr<S3Client> NewSession(const SessionConfig& c) {
  Endpoint ep;
  vornikerrors::Error err;
  std::string raw = c.Endpoint;
  if (raw.empty()) raw = "https://s3." + (c.Region.empty() ? std::string("us-east-1") : c.Region) + ".amazonaws.com";
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  auto u = boost::urls::parse_uri(raw);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty()) {
    err = Fail(fmt::format("invalid endpoint {:?}", raw));
  } else {
    ep.tls = u->scheme() == "https";
    ep.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address()) : std::string(u->host());
    std::string defPort = ep.tls ? "443" : "80";
    ep.port = u->has_port() ? std::string(u->port()) : defPort;
    ep.hostHeader = std::string(u->encoded_host_and_port());
    if (u->has_port() && ep.port == defPort) ep.hostHeader = std::string(u->encoded_host());
    ep.url = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
  }
  ep.url = ep.url.empty() ? raw : ep.url;
  return std::make_shared<HttpS3Client>(c, std::move(ep), std::move(err));
}

std::string CleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ObjectKey(std::string_view prefix, std::string_view deviceId, std::string_view channelId,
                      std::string_view objectName) {
  return CleanPath(fmt::format("{}/{}/{}/{}", prefix, deviceId, channelId, objectName));
}

std::pair<std::string, vornikerrors::Error> S3Mannager::PutObject(Deadline deadline, std::string_view objectName,
                                                                  std::span<const uint8_t> data,
                                                                  std::string_view deviceId,
                                                                  std::string_view channelId, std::string_view prefix,
                                                                  std::string_view) {
  if (!client) return {"", vornikerrors::Error::New("no object-storage client")};
  std::string key = ObjectKey(prefix, deviceId, channelId, objectName);
  if (auto err = client->PutObject(deadline, bucket, key, data)) return {"", err};
  return {client->EndpointURL() + "/" + bucket + "/" + key, {}};
}

}  // namespace cloud
