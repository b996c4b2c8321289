#include "platform/http/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/jsonx.h"

namespace http {

namespace {
constexpr std::size_t kAbortIndex = std::size_t(1) << 30;


std::string HttpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::time_t ParseHttpDate(std::string_view s) {
  std::tm tm{};
  std::string str(s);
  if (!strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
  return timegm(&tm);
}
}  // namespace

std::string_view MimeByExt(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},  {".webp", "image/webp"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
      {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"},
      {".mp4", "video/mp4"},                 {".m4s", "video/iso.segment"},
      {".flv", "video/x-flv"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".zip", "application/zip"},           {".gz", "application/gzip"},
  };
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "application/octet-stream";
  std::string ext(path.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

void Context::Reset(const HandlersChain* chain, std::string full_path, std::vector<http::Param> params) {
  chain_ = chain;
  index_ = 0;
  aborted_ = false;
  full_path_ = std::move(full_path);
  params_ = std::move(params);
}

void Context::Next() {
  if (!chain_) return;
  while (!aborted_ && index_ < chain_->size()) {
    std::size_t i = index_++;
    (*chain_)[i](*this);
  }
}

void Context::Abort() {
  aborted_ = true;
  index_ = kAbortIndex;
}

bool Context::IsAborted() const { return aborted_; }

void Context::AbortWithStatus(int status) {
  writer_->WriteHeader(status);
  writer_->WriteHeaderNow();
  Abort();
}

void Context::AbortWithStatusJSON(int status, const nlohmann::json& body) {
  Abort();
  JSON(status, body);
}

std::string_view Context::Param(std::string_view key) const {
  for (const auto& p : params_)
    if (p.key == key) return p.value;
  return {};
}

const Values& Context::Queries() const {
  if (!query_) query_ = ParseQuery(req_->raw_query);
  return *query_;
}

std::string Context::Query(std::string_view key) const { return std::string(Queries().Get(key).value_or("")); }

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  auto v = Queries().Get(key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::string Context::DefaultQuery(std::string_view key, std::string_view def) const {
  return std::string(Queries().Get(key).value_or(def));
}

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  std::vector<std::string> out;
  for (auto v : Queries().All(key)) out.emplace_back(v);
  return out;
}

std::error_code Context::Err() const {
  return Done() ? std::make_error_code(std::errc::operation_canceled) : std::error_code{};
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : keys_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  if (keys_.empty()) keys_.reserve(8);
  keys_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : keys_)
    if (k == key) return &v;
  return nullptr;
}

std::any Context::Value(std::string_view key) const {
  const std::any* a = Get(key);
  return a ? *a : std::any{};
}

void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty())
    writer_->Headers().Del(name);
  else
    writer_->Headers().Set(name, value);
}

void Context::JSON(int status, const nlohmann::json& value) {
  std::string out;
  jsonx::AppendJSON(out, value);
  JSONText(status, out);
}

void Context::JSONText(int status, std::string_view json) { Data(status, "application/json; charset=utf-8", json); }

void Context::Data(int status, std::string_view content_type, std::string_view data) {
  if (writer_->Headers().Get("Content-Type").empty()) writer_->Headers().Set("Content-Type", content_type);
  writer_->WriteHeader(status);
  if (data.empty())
    writer_->WriteHeaderNow();
  else
    (void)writer_->Write(data);
}

void Context::String(int status, std::string_view text) { Data(status, "text/plain; charset=utf-8", text); }

void Context::Redirect(int status, std::string_view location) {
  writer_->Headers().Set("Location", location);
  writer_->WriteHeader(status);
  writer_->WriteHeaderNow();
}

void Context::File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  FileAt(fd, path);
  if (fd >= 0) ::close(fd);
}

void Context::FileAt(int fd, const std::string& name) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    String(404, "404 page not found");
    return;
  }
  auto& h = writer_->Headers();
  std::string lm = HttpDate(st.st_mtime);
  if (auto ims = req_->header.Get("If-Modified-Since"); !ims.empty()) {
    std::time_t t = ParseHttpDate(ims);
    if (t >= 0 && st.st_mtime <= t) {
      h.Set("Last-Modified", lm);
      writer_->WriteHeader(304);
      writer_->WriteHeaderNow();
      return;
    }
  }
  if (h.Get("Content-Type").empty()) h.Set("Content-Type", MimeByExt(name));
  h.Set("Last-Modified", lm);
  h.Set("Accept-Ranges", "none");
  writer_->WriteHeader(200);
  if (req_->method == "HEAD" || st.st_size == 0) {
    h.Set("Content-Length", std::to_string(st.st_size));
    writer_->WriteHeaderNow();
    return;
  }
  std::string buf(64 * 1024, '\0');
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) break;
    if (!writer_->Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    off += n;
  }
}

}  // namespace http
