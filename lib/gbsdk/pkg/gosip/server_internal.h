// Pieces shared by the device server's source files (not part of its interface).
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <pugixml.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <ctime>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"
#include "lib/pkg/logger/slog.h"

namespace gosip {

void LogTask(std::string_view what, std::exception_ptr e);
// Runs the tasks side by side on ex; returns once every one has ended (what names them in the log).
asio::awaitable<void> AllOf(asio::any_io_executor ex, std::vector<asio::awaitable<void>> tasks, std::string what);
// 12 or more letters and digits (GB28181 ids are 20 digits).
bool IsDeviceID(const std::string& id);

// Local time as YYYY-MM-DDThh:mm:ss.mmm.
inline std::string DateText(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03lld", buf, static_cast<long long>(ms < 0 ? ms + 1000 : ms));
  return out;
}

inline std::expected<void, std::string> DecodeBody(const std::string& body, pugi::xml_document& doc) {
  return utils::XMLDecode(body, doc);
}

inline std::string Child(const pugi::xml_node& n, const char* name) { return n.child(name).text().get(); }
inline int64_t ChildInt(const pugi::xml_node& n, const char* name) {
  return std::strtoll(n.child(name).text().get(), nullptr, 10);
}

// An element as JSON: texts for leaves, objects for elements, arrays for repeated names.
inline nlohmann::ordered_json ToJSON(const pugi::xml_node& n) {
  bool elements = false;
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) elements = true;
  if (!elements) return std::string(n.text().get());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto v = ToJSON(c);
    auto it = j.find(c.name());
    if (it == j.end()) {
      j[c.name()] = std::move(v);
    } else {
      if (!it->is_array()) {
        auto first = std::move(*it);
        *it = nlohmann::ordered_json::array({std::move(first)});
      }
      it->push_back(std::move(v));
    }
  }
  return j;
}

// The address to dial for a device's media: its own (the one it signals from); an SDP answer
// naming another host must not aim us elsewhere.
inline std::string DeviceMediaIP(const IPC& d, const std::string& sdpIP, const char* what) {
  if (d.device.source.ip.empty() || sdpIP == d.device.source.ip) return sdpIP;
  slog::Warn(what, "msg", "SDP address is not the device's", "sdp", sdpIP, "device", d.device.source.ip);
  return d.device.source.ip;
}

// Runs f on the server's strand and waits for it (at once when already there).
template <class F>
auto Server::onStrand(F f) -> decltype(f()) {
  auto* strand = ex_.target<asio::strand<asio::any_io_executor>>();
  if (strand && strand->running_in_this_thread()) return f();
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto fut = task.get_future();
  asio::post(ex_, [&task] { task(); });
  return fut.get();
}

// Gathers an answer that comes in several MESSAGEs until SumNum items are held, or until 10 s
// passed without a new part.
template <class T>
struct Server::Collector {
  struct Content {
    Time lastUpdateAt;
    std::vector<T> data;
    int64_t total = -1;
  };
  explicit Collector(std::function<bool(const T&, const T&)> repeat) : noRepeat(std::move(repeat)) {}
  void Open(const std::string& key, Time now) { data[key] = Content{now, {}, -1}; }
  // The whole list once complete.
  std::optional<std::vector<T>> Add(const std::string& key, T item, int64_t total, Time now) {
    auto it = data.find(key);
    if (it == data.end()) {
      slog::Debug("catalog key 不存在或已过期", "key", key);
      return std::nullopt;
    }
    for (auto& held : it->second.data)
      if (noRepeat(held, item)) {
        slog::Debug("catalog 发现重复数据", "key", key);
        return std::nullopt;
      }
    it->second.data.push_back(std::move(item));
    it->second.lastUpdateAt = now;
    it->second.total = total;
    if (total > 0 && static_cast<int64_t>(it->second.data.size()) >= total) {
      auto out = std::move(it->second.data);
      data.erase(it);
      return out;
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::vector<T>>> Expired(Time now) {
    std::vector<std::pair<std::string, std::vector<T>>> out;
    for (auto it = data.begin(); it != data.end();) {
      if (now - it->second.lastUpdateAt > std::chrono::seconds(10)) {
        out.emplace_back(it->first, std::move(it->second.data));
        it = data.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::map<std::string, Content> data;
  std::function<bool(const T&, const T&)> noRepeat;
};

}  // namespace gosip
