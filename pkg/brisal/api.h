// The calls of the stream server's control API, each addressed to one stream server by its
// LAN address and HTTP port, over the shared HTTP/2 client. Stream names are
// percent-encoded into paths; every call ends within the client's time limit.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "vidadedav/pkg/storage/storage.h"

namespace brisal {

struct Config {
  storage::Storage Storage;
};

struct StatSession {
  std::string SessionID, Protocol, BaseType, RemoteAddr, StartTime;
  std::int64_t LastUpdateAt = 0;
  std::uint64_t ReadBytesSum = 0, WroteBytesSum = 0;
  int BitrateKbits = 0, ReadBitrateKbits = 0, WriteBitrateKbits = 0, PacketLossRate = 0;
  std::int64_t DelayMs = 0;
};
using StatPub = StatSession;
using StatSub = StatSession;
using StatPull = StatSession;

struct FramePerSec {
  std::int64_t UnixSec = 0;
  std::int32_t V = 0;
};

struct StatGroup {
  std::string StreamName, AppName, DeviceAudioCodec, AudioCodec, VideoCodec;
  std::int32_t VideoWidth = 0, VideoHeight = 0;
  std::int64_t IdleStartAt = 0;
  StatPub Pub;
  std::vector<StatSub> Subs;
  StatPull Pull;
  std::vector<FramePerSec> InFramePerSec;

  // Frames in the first reported second; 0 without a report.
  std::int32_t GetFrameNum() const { return InFramePerSec.empty() ? 0 : InFramePerSec.front().V; }
};

struct FindRecordsItems {
  std::string DeviceID, Bid, CreatedAt, UpdatedAt, Name, ChannelID;
  bool IsRecording = false;
};

template <class T>
using Result = std::expected<T, std::string>;

Result<std::shared_ptr<Config>> GetConfig(const std::string& addr);
Result<void> SetConfig(const std::string& addr, const Config& cfg);
Result<std::vector<StatGroup>> FindGroups(const std::string& ip, const std::string& port);
// A stream the server does not have leaves out empty and is no error.
Result<void> GetGroup(const std::string& ip, const std::string& port, const std::string& stream, StatGroup& out);
// Only a failure without an answer is an error.
Result<void> RecordNotify(const std::string& addr, const std::string& stream, bool on);
Result<std::vector<std::uint8_t>> GetIFrame(const std::string& addr, const std::string& stream, std::int64_t moment);
Result<void> SubscriptionNotify(const std::string& addr, const std::string& stream, const std::string& sessionID);
Result<void> DelRecord(const std::string& addr, const std::string& stream);
Result<std::vector<std::shared_ptr<FindRecordsItems>>> FindRecords(const std::string& addr);
// Whether the stream server at addr serves WebRTC (its WHEP routes answer): asked with a
// session end that names no session, which changes nothing; the answer is kept 30 s (an
// unreachable server, 5 s).
bool ServesWebRTC(const std::string& addr);

}  // namespace brisal

OMB_REFLECT(brisal::Config, OMB_FIELD(brisal::Config, Storage, "Storage", R"(json:"storage")"));
OMB_REFLECT(brisal::StatSession, OMB_FIELD(brisal::StatSession, SessionID, "SessionID", R"(json:"session_id")"),
            OMB_FIELD(brisal::StatSession, Protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(brisal::StatSession, BaseType, "BaseType", R"(json:"base_type")"),
            OMB_FIELD(brisal::StatSession, RemoteAddr, "RemoteAddr", R"(json:"remote_addr")"),
            OMB_FIELD(brisal::StatSession, StartTime, "StartTime", R"(json:"start_time")"),
            OMB_FIELD(brisal::StatSession, LastUpdateAt, "LastUpdateAt", R"(json:"last_update_at")"),
            OMB_FIELD(brisal::StatSession, ReadBytesSum, "ReadBytesSum", R"(json:"read_bytes_sum")"),
            OMB_FIELD(brisal::StatSession, WroteBytesSum, "WroteBytesSum", R"(json:"wrote_bytes_sum")"),
            OMB_FIELD(brisal::StatSession, BitrateKbits, "BitrateKbits", R"(json:"bitrate_kbits")"),
            OMB_FIELD(brisal::StatSession, ReadBitrateKbits, "ReadBitrateKbits", R"(json:"read_bitrate_kbits")"),
            OMB_FIELD(brisal::StatSession, WriteBitrateKbits, "WriteBitrateKbits", R"(json:"write_bitrate_kbits")"),
            OMB_FIELD(brisal::StatSession, PacketLossRate, "PacketLossRate", R"(json:"packet_loss_rate")"),
            OMB_FIELD(brisal::StatSession, DelayMs, "DelayMs", R"(json:"delay_ms")"));
OMB_REFLECT(brisal::FramePerSec, OMB_FIELD(brisal::FramePerSec, UnixSec, "UnixSec", R"(json:"unix_sec")"),
            OMB_FIELD(brisal::FramePerSec, V, "V", R"(json:"v")"));
OMB_REFLECT(brisal::StatGroup, OMB_FIELD(brisal::StatGroup, StreamName, "StreamName", R"(json:"stream_name")"),
            OMB_FIELD(brisal::StatGroup, AppName, "AppName", R"(json:"app_name")"),
            OMB_FIELD(brisal::StatGroup, DeviceAudioCodec, "DeviceAudioCodec", R"(json:"device_audio_codec")"),
            OMB_FIELD(brisal::StatGroup, AudioCodec, "AudioCodec", R"(json:"audio_codec")"),
            OMB_FIELD(brisal::StatGroup, VideoCodec, "VideoCodec", R"(json:"video_codec")"),
            OMB_FIELD(brisal::StatGroup, VideoWidth, "VideoWidth", R"(json:"video_width")"),
            OMB_FIELD(brisal::StatGroup, VideoHeight, "VideoHeight", R"(json:"video_height")"),
            OMB_FIELD(brisal::StatGroup, IdleStartAt, "IdleStartAt", R"(json:"idle_start_at")"),
            OMB_FIELD(brisal::StatGroup, Pub, "StatPub", R"(json:"pub")"),
            OMB_FIELD(brisal::StatGroup, Subs, "StatSubs", R"(json:"subs")"),
            OMB_FIELD(brisal::StatGroup, Pull, "StatPull", R"(json:"pull")"),
            OMB_FIELD(brisal::StatGroup, InFramePerSec, "InFramePerSec", R"(json:"in_frame_per_sec")"));
OMB_REFLECT(brisal::FindRecordsItems, OMB_FIELD(brisal::FindRecordsItems, DeviceID, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(brisal::FindRecordsItems, Bid, "Bid", R"(json:"bid")"),
            OMB_FIELD(brisal::FindRecordsItems, CreatedAt, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(brisal::FindRecordsItems, UpdatedAt, "UpdatedAt", R"(json:"updated_at")"),
            OMB_FIELD(brisal::FindRecordsItems, Name, "Name", R"(json:"name")"),
            OMB_FIELD(brisal::FindRecordsItems, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(brisal::FindRecordsItems, IsRecording, "IsRecording", R"(json:"is_recording")"));
