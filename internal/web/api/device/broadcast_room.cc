#include "internal/web/api/device/broadcast_room.h"

#include <openssl/crypto.h>

#include "lib/pkg/logger/slog.h"

namespace api {

void plBroadcastRoom::CreateRoom(const std::string& roomID, std::map<std::string, std::string> keys) {
  std::vector<std::shared_ptr<plBroadcastConn>> old;
  {
    std::lock_guard lk(m_);
    Room& r = room_[roomID];
    old = std::move(r.conns);
    r = Room{std::move(keys), {}};
  }
  for (auto& c : old) c->conn->Close();
  slog::Debug("CreateRoom", slog::String("roomID", roomID));
}

bool plBroadcastRoom::Admits(const std::string& roomID, const std::string& deviceID, const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = room_.find(roomID);
  if (it == room_.end()) return false;
  auto k = it->second.keys.find(deviceID);
  return k != it->second.keys.end() && k->second.size() == key.size() &&
         CRYPTO_memcmp(k->second.data(), key.data(), key.size()) == 0;
}

std::expected<void, std::string> plBroadcastRoom::Add(const std::string& roomID, std::shared_ptr<plBroadcastConn> cli) {
  std::shared_ptr<plBroadcastConn> old;
  {
    std::lock_guard lk(m_);
    auto it = room_.find(roomID);
    if (it == room_.end()) return std::unexpected(std::string("房间不存在"));
    for (auto& c : it->second.conns) {
      if (c->did != cli->did) continue;
      old = std::exchange(c, cli);
      break;
    }
    if (!old) it->second.conns.push_back(cli);
  }
  if (old) {
    slog::Error("多个设备连接", slog::String("deviceID", cli->did));
    old->conn->Close();
  } else {
    slog::Debug("pl私有协议设备主动连接语音对讲", slog::String("deviceID", cli->did), slog::String("roomID", roomID));
  }
  return {};
}

void plBroadcastRoom::Del(const std::string& roomID) {
  std::vector<std::shared_ptr<plBroadcastConn>> conns;
  {
    std::lock_guard lk(m_);
    auto it = room_.find(roomID);
    if (it == room_.end()) return;
    conns = std::move(it->second.conns);
    room_.erase(it);
  }
  for (auto& c : conns) {
    c->conn->Close();
    slog::Debug("关闭pl私有协议语音对讲", slog::String("deviceID", c->did), slog::String("roomID", roomID));
  }
}

std::optional<std::vector<std::shared_ptr<plBroadcastConn>>> plBroadcastRoom::Conns(const std::string& roomID) const {
  std::lock_guard lk(m_);
  auto it = room_.find(roomID);
  if (it == room_.end()) return std::nullopt;
  return it->second.conns;
}

std::size_t plBroadcastRoom::Rooms() const {
  std::lock_guard lk(m_);
  return room_.size();
}

}  // namespace api
