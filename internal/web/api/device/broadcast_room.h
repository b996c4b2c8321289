// The rooms of PL voice broadcasts: one per browser socket, holding the sockets of the devices
// that joined it. A device may join only a room that asked for it, with the key that the room
// made for it.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/wsock/wsock.h"

namespace api {

// One device's socket in a room.
struct plBroadcastConn {
  std::shared_ptr<wsock::Conn> conn;
  std::string did;
  std::string roomID;
};

class plBroadcastRoom {
 public:
  // A room for these devices, each with its key; replaces whatever was under the id.
  void CreateRoom(const std::string& roomID, std::map<std::string, std::string> keys);
  // Whether the room exists, asked for the device and the key is its key.
  bool Admits(const std::string& roomID, const std::string& deviceID, const std::string& key) const;
  // "房间不存在" for a room that is not there. A device that is there already is replaced in
  // its place and its old socket closed.
  std::expected<void, std::string> Add(const std::string& roomID, std::shared_ptr<plBroadcastConn> cli);
  // Removes the room and closes its device sockets.
  void Del(const std::string& roomID);
  // The room's device sockets; nullopt when the room is not there.
  std::optional<std::vector<std::shared_ptr<plBroadcastConn>>> Conns(const std::string& roomID) const;
  std::size_t Rooms() const;

 private:
  struct Room {
    std::map<std::string, std::string> keys;
    std::vector<std::shared_ptr<plBroadcastConn>> conns;
  };
  mutable std::mutex m_;
  std::map<std::string, Room> room_;
};

}  // namespace api
