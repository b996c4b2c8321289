/*
 * Talks to S3-compatible object storage over blocking HTTP(S) exchanges. A client method builds a
 * path and query and passes them to Signed, which signs through SignedOnce and repeats a request
 * once if the server computed the signature differently. Exchange then runs it on a new connection
 * under the caller's deadline and leaves the status and body in an Exchanged, from which the
 * method takes its result or a ServiceError. HttpGet uses the same exchange without signing.
 * Clients share only the process-wide TLS context.
 */
#include "vidadedav/pkg/storage/cloud/s3.h"

#include <charconv>
#include <ctime>
#include <map>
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

// 8 MiB. It applies to bodies collected in memory, not to those a sink takes.
constexpr size_t kMaxReplyBody = 8 << 20;  // error documents and listing pages of 1000 keys

vornikerrors::Error Fail(std::string text) { return vornikerrors::Error::New(std::move(text)); }

// UTC as the signature scheme demands, in the form 19700101T000000Z; gmtime_r fills a local tm, so
// concurrent calls do not share a buffer.
std::string AmzDate(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Finds the first element by its bare tag, so one with attributes is not matched. The text comes
// back undecoded, and a missing or unclosed element gives an empty string.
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
  // Names the endpoint in error texts and starts presigned addresses; HttpGet puts its full
  // address here.
  std::string url;
};

// "http(s)://host[:port]" into an Endpoint; false when it is no such address.
bool ParseEndpoint(std::string raw, Endpoint& ep) {
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  auto u = boost::urls::parse_uri(raw);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty()) return false;
  ep.tls = u->scheme() == "https";
  ep.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address()) : std::string(u->host());
  std::string defPort = ep.tls ? "443" : "80";
  ep.port = u->has_port() ? std::string(u->port()) : defPort;
  ep.hostHeader = std::string(u->encoded_host_and_port());
  if (u->has_port() && ep.port == defPort) ep.hostHeader = std::string(u->encoded_host());
  ep.url = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
  return true;
}

// One verifying TLS context for every https exchange of the process.
asio::ssl::context& TlsContext() {
  // Never freed, so exchanges still running while the process exits do not lose it; the static's
  // initialisation is thread-safe.
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// What one exchange gives back: the status, and the body unless a sink took it.
struct Exchanged {
  int status = 0;
  std::string body;  // at most kMaxReplyBody, when no sink was given or the reply is not 2xx
};

// One request on a fresh connection, run on a private loop so the caller just blocks. With a
// sink, a 2xx body (or any body when sinkAny) is handed over piece by piece.
template <bool kTls>
vornikerrors::Error ExchangeOn(const Endpoint& ep, http::request<http::buffer_body>& req, Deadline deadline,
                               const BodySink* sink, bool sinkAny, Exchanged& out, std::string_view what) {
  asio::io_context ioc(1);
  beast::error_code ec;
  auto run = [&] {
    // Once run has returned for lack of work the context counts as stopped, and without a restart
    // the next run would return at once with its operation not done.
    ioc.restart();
    ioc.run();
  };
  // Gives a timeout the same text as the check after the resolve, and names the operation and
  // address for other errors.
  auto transport = [&](const beast::error_code& e) {
    if (e == beast::error::timeout) return Fail("context deadline exceeded");
    return Fail(fmt::format("{} \"{}\": {}", what, ep.url, e.message()));
  };
  // Resolved in the calling task, which waits anyway: an asynchronous resolve would start a
  // resolver thread for this private loop, one per exchange.
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type results = resolver.resolve(ep.host, ep.port, ec);
  if (ec) return Fail(fmt::format("dial tcp {}: {}", ep.hostHeader, ec.message()));
  // The blocking resolve is not covered by the stream's timer, so the time it took is checked
  // here.
  if (std::chrono::steady_clock::now() >= deadline) return Fail("context deadline exceeded");

  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  std::unique_ptr<beast::tcp_stream> plain;
  beast::tcp_stream* tcpStream;
  if constexpr (kTls) {
    tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc, TlsContext());
    // Verifying the chain alone would accept a valid certificate of another host; this ties it to
    // the host asked for. The name is also sent in the handshake, so a server with many hosts can
    // choose its certificate.
    tls->set_verify_callback(asio::ssl::host_name_verification(ep.host));
    SSL_set_tlsext_host_name(tls->native_handle(), ep.host.c_str());
    tcpStream = &beast::get_lowest_layer(*tls);
  } else {
    plain = std::make_unique<beast::tcp_stream>(ioc);
    tcpStream = plain.get();
  }
  // Set once as an absolute time, so connect, handshake, write and all reads share one deadline
  // and a slow but steady reply cannot extend it.
  tcpStream->expires_at(deadline);
  tcpStream->async_connect(results, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
  run();
  if (ec) return transport(ec);
  if constexpr (kTls) {
    tls->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    run();
    if (ec) return transport(ec);
  }
  auto exchange = [&](auto& stream) -> vornikerrors::Error {
    http::async_write(stream, req, [&](beast::error_code e, size_t) { ec = e; });
    run();
    if (ec) return transport(ec);
    beast::flat_buffer buf;
    // Beast reads no more than the buffer's free room at a time (512 bytes when empty): a
    // megabyte would take two thousand reads, each with its poll and timer.
    buf.reserve(256 * 1024);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // bounded below: by kMaxReplyBody or by the sink
    http::async_read_header(stream, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
    run();
    if (ec) return transport(ec);
    out.status = static_cast<int>(parser.get().result_int());
    // Without sinkAny an error reply is kept out of the sink and collected, so that ServiceError
    // can read it.
    bool toSink = sink && (sinkAny || out.status / 100 == 2);
    std::vector<char> chunk(256 * 1024);
    while (!parser.is_done()) {
      // The parser advances data and lowers size as it fills the chunk, so both are set anew for
      // each read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      http::async_read(stream, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
      run();
      // Means only that the chunk is full with body left to read: a 300 KiB body comes as 256 KiB,
      // then 44 KiB.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return transport(ec);
      // The parser leaves the unused room in size, so the difference is what this read delivered.
      size_t n = chunk.size() - parser.get().body().size;
      if (n == 0) continue;
      if (toSink) {
        // A sink returning false ends the transfer with an error; the pieces it took before stay
        // with it.
        if (!(*sink)(std::string_view(chunk.data(), n))) return Fail("body copy stopped");
      } else if (out.body.size() + n > kMaxReplyBody) {
        // Checked before appending, so the collected body never grows past the limit.
        return Fail(fmt::format("{} \"{}\": reply body over {} bytes", what, ep.url, kMaxReplyBody));
      } else {
        out.body.append(chunk.data(), n);
      }
    }
    return {};
  };
  // Both calls are compiled, but kTls selects the stream that was created above; the other pointer
  // is null.
  vornikerrors::Error err = kTls ? exchange(*tls) : exchange(*plain);
  beast::error_code ignored;
  // The outcome is already in err, and the peer may have closed first, so an error here does not
  // matter.
  tcpStream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  return err;
}

vornikerrors::Error Exchange(const Endpoint& ep, http::request<http::buffer_body>& req, Deadline deadline,
                             const BodySink* sink, bool sinkAny, Exchanged& out, std::string_view what) {
  return ep.tls ? ExchangeOn<true>(ep, req, deadline, sink, sinkAny, out, what)
                : ExchangeOn<false>(ep, req, deadline, sink, sinkAny, out, what);
}

// The service's error document as the client reports it.
vornikerrors::Error ServiceError(const Exchanged& r) {
  std::string code = XmlElement(r.body, "Code");
  std::string msg = XmlElement(r.body, "Message");
  // Replies without an error document, such as one from a proxy, are named by the standard reason
  // phrase of their status.
  if (code.empty()) code = std::string(http::obsolete_reason(static_cast<http::status>(r.status)));
  return Fail(fmt::format("{}: {}\n\tstatus code: {}", code, msg, r.status));
}

// XML text with its five entities decoded (keys in listings may hold "&amp;").
std::string XmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass, so decoded text is not decoded again: "a&amp;lt;b" becomes "a&lt;b".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEnt[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (auto [e, c] : kEnt) {
      if (s.substr(i, e.size()) == e) {
        out.push_back(c);
        // Moves to the entity's last character; the loop's own step goes past it.
        i += e.size() - 1;
        done = true;
        break;
      }
    }
    // An unknown entity such as "&#13;" stays as written, its remaining characters being copied by
    // the next rounds.
    if (!done) out.push_back('&');
  }
  return out;
}

// Every <name>...</name> of body, in order.
std::vector<std::string_view> XmlElements(std::string_view body, std::string_view name) {
  // The views point into body, which has to outlive them.
  std::vector<std::string_view> out;
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  size_t at = 0;
  while ((at = body.find(open, at)) != std::string_view::npos) {
    at += open.size();
    size_t end = body.find(close, at);
    if (end == std::string_view::npos) break;
    out.push_back(body.substr(at, end - at));
    // Continues after the closing tag, so each opening tag is paired with the first closing tag
    // after it; an element nested in one of the same name is not told apart.
    at = end + close.size();
  }
  return out;
}

std::string FirstElement(std::string_view body, std::string_view name) {
  auto v = XmlElements(body, name);
  return v.empty() ? std::string() : XmlText(v.front());
}

// Used by SignedOnce as the payload hash of requests without a body, which then skip hashing.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Keeps the settings and parsed endpoint, with no connection between calls. An endpoint that could
// not be parsed is remembered in parseErr_, which every operation returns before doing anything
// else.
class HttpS3Client : public S3Client {
 public:
  HttpS3Client(SessionConfig c, Endpoint ep, vornikerrors::Error parseErr)
      : c_(std::move(c)), ep_(std::move(ep)), parseErr_(std::move(parseErr)) {
    // The region is part of the signature's scope, so it cannot stay empty.
    if (c_.Region.empty()) c_.Region = "us-east-1";
  }

  const std::string& EndpointURL() const override { return ep_.url; }

  vornikerrors::Error PutObject(Deadline deadline, const std::string& bucket, const std::string& key,
                                std::span<const uint8_t> body) override {
    if (parseErr_) return parseErr_;
    Exchanged r;
    // The bucket goes into the path and not into the host name, so the one host from the endpoint
    // serves all buckets.
    if (auto err = Signed(deadline, http::verb::put, "/" + bucket + "/" + key, {}, {}, body, nullptr, r, "Put"))
      return err;
    return r.status / 100 == 2 ? vornikerrors::Error() : ServiceError(r);
  }

  std::expected<ListPage, vornikerrors::Error> ListObjects(Deadline deadline, const std::string& bucket,
                                                           const std::string& prefix, const std::string& marker,
                                                           int maxKeys) override {
    if (parseErr_) return std::unexpected(parseErr_);
    std::map<std::string, std::string> q{{"max-keys", std::to_string(maxKeys)}, {"prefix", prefix}};
    // Absent on the first page; later pages start after the marker given.
    if (!marker.empty()) q["marker"] = marker;
    Exchanged r;
    if (auto err = Signed(deadline, http::verb::get, "/" + bucket, q, {}, {}, nullptr, r, "Get"))
      return std::unexpected(err);
    if (r.status / 100 != 2) return std::unexpected(ServiceError(r));
    ListPage page;
    // Fields are looked up within one Contents element, so a field missing from one object is not
    // taken from the next.
    for (auto c : XmlElements(r.body, "Contents")) {
      ObjectInfo o;
      o.Key = FirstElement(c, "Key");
      std::string size = FirstElement(c, "Size");
      // A missing or non-numeric size leaves o.Size at its initial value.
      std::from_chars(size.data(), size.data() + size.size(), o.Size);
      o.LastModified = FirstElement(c, "LastModified");
      page.Contents.push_back(std::move(o));
    }
    page.IsTruncated = FirstElement(r.body, "IsTruncated") == "true";
    // Empty when the reply has no such element, even if IsTruncated is true.
    page.NextMarker = FirstElement(r.body, "NextMarker");
    return page;
  }

  vornikerrors::Error GetObject(Deadline deadline, const std::string& bucket, const std::string& key,
                                const BodySink& sink) override {
    if (parseErr_) return parseErr_;
    Exchanged r;
    // The sink sees the body of a 2xx reply only; an error document stays in r for ServiceError.
    if (auto err = Signed(deadline, http::verb::get, "/" + bucket + "/" + key, {}, {}, {}, &sink, r, "Get"))
      return err;
    return r.status / 100 == 2 ? vornikerrors::Error() : ServiceError(r);
  }

  vornikerrors::Error CopyObject(Deadline deadline, const std::string& bucket, const std::string& source,
                                 const std::string& key) override {
    if (parseErr_) return parseErr_;
    Exchanged r;
    // Sent as a header that is signed along with the others; the path is encoded because a key may
    // hold characters a header cannot carry plainly.
    std::map<std::string, std::string> h{{"x-amz-copy-source", UriEncodePath(source)}};
    if (auto err = Signed(deadline, http::verb::put, "/" + bucket + "/" + key, {}, h, {}, nullptr, r, "Put"))
      return err;
    // A copy can fail after its 200 header: the body then holds an Error document.
    if (r.status / 100 != 2 || r.body.find("<Error>") != std::string::npos) return ServiceError(r);
    return {};
  }

  vornikerrors::Error DeleteObject(Deadline deadline, const std::string& bucket, const std::string& key) override {
    if (parseErr_) return parseErr_;
    Exchanged r;
    if (auto err = Signed(deadline, http::verb::delete_, "/" + bucket + "/" + key, {}, {}, {}, nullptr, r, "Delete"))
      return err;
    return r.status / 100 == 2 ? vornikerrors::Error() : ServiceError(r);
  }

  std::expected<std::vector<std::string>, vornikerrors::Error> ListBuckets(Deadline deadline) override {
    if (parseErr_) return std::unexpected(parseErr_);
    Exchanged r;
    if (auto err = Signed(deadline, http::verb::get, "/", {}, {}, {}, nullptr, r, "Get")) return std::unexpected(err);
    if (r.status / 100 != 2) return std::unexpected(ServiceError(r));
    std::vector<std::string> out;
    for (auto b : XmlElements(r.body, "Bucket")) out.push_back(FirstElement(b, "Name"));
    return out;
  }

  std::expected<std::string, vornikerrors::Error> PresignGet(const std::string& bucket, const std::string& key,
                                                             std::chrono::seconds lifetime) override {
    if (parseErr_) return std::unexpected(parseErr_);
    // From 1 second to 7 days, that is 604800 seconds, the range the signature scheme allows for a
    // presigned address.
    if (lifetime < std::chrono::seconds(1) || lifetime > std::chrono::hours(24 * 7))
      return std::unexpected(Fail(fmt::format("presign: lifetime {}s out of range", lifetime.count())));
    std::string date = AmzDate(std::chrono::system_clock::now());
    SignInput in;
    in.method = "GET";
    in.canonicalUri = UriEncodePath("/" + bucket + "/" + key);
    in.headers = {{"host", ep_.hostHeader}};
    // Whoever uses the address sends the request later, so no payload hash can be signed now.
    in.payloadHash = "UNSIGNED-PAYLOAD";
    in.accessKey = c_.AccessKey;
    in.secretKey = c_.SecretKey;
    in.region = c_.Region;
    in.amzDate = date;
    // CredentialScope needs the region and date, so it is called after both are set; X-Amz-Date
    // must be the very date that was signed.
    std::map<std::string, std::string> q{{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                                         {"X-Amz-Credential", c_.AccessKey + "/" + CredentialScope(in)},
                                         {"X-Amz-Date", date},
                                         {"X-Amz-Expires", std::to_string(lifetime.count())},
                                         {"X-Amz-SignedHeaders", "host"}};
    in.canonicalQuery = Query(q);
    // The signature covers the rest of the query, so it is added only after signing.
    return ep_.url + in.canonicalUri + "?" + in.canonicalQuery + "&X-Amz-Signature=" + SignatureV4(in);
  }

 private:
  // Sorted and encoded; keepSlash leaves "/" in values unencoded.
  static std::string Query(const std::map<std::string, std::string>& q, bool keepSlash = false) {
    std::string out;
    // The map iterates in key order, the order a canonical query must have, so callers need not
    // care how they fill it.
    for (const auto& [k, v] : q) {
      if (!out.empty()) out += '&';
      out += UriEncode(k, false) + "=" + UriEncode(v, keepSlash);
    }
    return out;
  }

  vornikerrors::Error Signed(Deadline deadline, http::verb verb, const std::string& path,
                             const std::map<std::string, std::string>& query,
                             const std::map<std::string, std::string>& extra, std::span<const uint8_t> body,
                             const BodySink* sink, Exchanged& out, std::string_view what) {
    // Both forms send this query; only the signed one differs on the second try. For the prefix
    // "a/b" it holds "prefix=a%2Fb", while the decoded form signs "prefix=a/b".
    std::string sentQs = Query(query, false);
    auto err = SignedOnce(deadline, verb, path, sentQs, sentQs, extra, body, sink, out, what);
    // Some S3-compatible servers (moto) sign the decoded query: "/" in a prefix left as is.
    std::string decoded = Query(query, true);
    // Repeated only if the slash makes a difference and the server complains about the signature;
    // other 403 replies go straight back to the caller.
    if (!err && out.status == 403 && decoded != sentQs && out.body.find("SignatureDoesNotMatch") != std::string::npos) {
      // Otherwise the second reply's body would be appended to the first one's error document. A
      // sink has seen nothing yet, as a 403 body is not passed to it.
      out = {};
      err = SignedOnce(deadline, verb, path, decoded, sentQs, extra, body, sink, out, what);
    }
    return err;
  }

  // qs is the query that gets signed and sentQs the one in the request line; they differ only on
  // the second try of Signed.
  vornikerrors::Error SignedOnce(Deadline deadline, http::verb verb, const std::string& path, const std::string& qs,
                                 const std::string& sentQs, const std::map<std::string, std::string>& extra,
                                 std::span<const uint8_t> body, const BodySink* sink, Exchanged& out,
                                 std::string_view what) {
    std::string uri = UriEncodePath(path);
    std::string payloadHash = body.empty() ? std::string(kEmptyHash) : HexSha256(body);
    // Taken anew for each try and used both in the header and in the signature, which have to
    // agree.
    std::string date = AmzDate(std::chrono::system_clock::now());
    SignInput in;
    in.method = std::string(http::to_string(verb));
    in.canonicalUri = uri;
    in.canonicalQuery = qs;
    in.headers = {{"host", ep_.hostHeader}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date}};
    // Added before signing, so the signature covers them as well.
    for (const auto& [k, v] : extra) in.headers[k] = v;
    in.payloadHash = payloadHash;
    in.accessKey = c_.AccessKey;
    in.secretKey = c_.SecretKey;
    in.region = c_.Region;
    in.amzDate = date;

    http::request<http::buffer_body> req{verb, sentQs.empty() ? uri : uri + "?" + sentQs, 11};
    req.set(http::field::host, ep_.hostHeader);
    req.set(http::field::user_agent, "vaz-storage");
    // Sends exactly the headers that were signed; a value changed or left out here would make the
    // server reject the signature. The host was already set above.
    for (const auto& [k, v] : in.headers)
      if (k != "host") req.set(k, v);
    req.set(http::field::authorization, SignV4(in));
    // A copy is also a put and sends a length of 0 for its empty body. These two fields are not
    // among the signed headers.
    if (verb == http::verb::put) {
      req.set(http::field::content_type, "application/octet-stream");
      req.content_length(body.size());
    }
    // The request body type takes a non-const pointer, but writing the request only reads from it.
    // The caller's bytes are not copied and have to stay valid until the exchange ends.
    req.body().data = body.empty() ? nullptr : const_cast<uint8_t*>(body.data());
    req.body().size = body.size();
    req.body().more = false;
    return Exchange(ep_, req, deadline, sink, false, out, what);
  }

  SessionConfig c_;
  Endpoint ep_;
  vornikerrors::Error parseErr_;
};

}  // namespace

// Does not fail on a bad endpoint: the error is stored in the client and comes back from its
// operations.
std::shared_ptr<S3Client> NewSession(const SessionConfig& c) {
  Endpoint ep;
  vornikerrors::Error err;
  std::string raw = c.Endpoint;
  if (raw.empty()) raw = "https://s3." + (c.Region.empty() ? std::string("us-east-1") : c.Region) + ".amazonaws.com";
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  if (!ParseEndpoint(raw, ep)) err = Fail(fmt::format("invalid endpoint {:?}", raw));
  // After a failed parse the URL is still empty; the raw text is kept so that EndpointURL can show
  // what was configured.
  ep.url = ep.url.empty() ? raw : ep.url;
  return std::make_shared<HttpS3Client>(c, std::move(ep), std::move(err));
}

// An unsigned get. The sink takes the body whatever the status, and a reply such as 404 is a
// normal result here, so the caller has to look at the status.
std::expected<Reply, vornikerrors::Error> HttpGet(Deadline deadline, std::string_view url, const BodySink& sink) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::unexpected(Fail(fmt::format("parse \"{}\": {}", url, u.error().message())));
  Endpoint ep;
  // Only scheme and authority go through ParseEndpoint; path and query are put into the request
  // target below, still encoded as they came.
  std::string origin = std::string(u->scheme()) + "://" + std::string(u->encoded_authority());
  if (!u->has_authority() || !ParseEndpoint(origin, ep))
    return std::unexpected(Fail(fmt::format("unsupported address \"{}\"", url)));
  ep.url = std::string(url);
  std::string target = std::string(u->encoded_path());
  // A request line needs a path even when the address has none.
  if (target.empty()) target = "/";
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  http::request<http::buffer_body> req{http::verb::get, target, 11};
  req.set(http::field::host, ep.hostHeader);
  req.set(http::field::user_agent, "vaz-storage");
  req.body().data = nullptr;
  req.body().size = 0;
  req.body().more = false;
  Exchanged r;
  if (auto err = Exchange(ep, req, deadline, &sink, true, r, "Get")) return std::unexpected(err);
  return Reply{r.status};
}

// Cleans a path by its text alone: "a//b/../c" gives "a/c", "/../x" gives "/x", "../x" stays as it
// is and an empty path becomes ".".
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
      // Removes the last kept part, unless that is itself a ".." that had nothing to remove. With
      // nothing left, a relative path keeps the ".." and a rooted one drops it, as nothing lies
      // above the root.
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
  // Cleaning drops empty parts, so the prefix "rec", device "d1", an empty channel and "a.ts" give
  // "rec/d1/a.ts". It also resolves a ".." in any part, which can remove the parts before it.
  return CleanPath(fmt::format("{}/{}/{}/{}", prefix, deviceId, channelId, objectName));
}

}  // namespace cloud
