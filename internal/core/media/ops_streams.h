// The records of the stream listings: one listed stream and one subscriber session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/media/core.h"
#include "lib/pkg/fn/reflect.h"

namespace media {

struct StreamVideo {
  std::string codec;
  int32_t bit_rate = 0, fps = 0, width = 0, height = 0;
};

struct StreamAudio {
  std::string device_codec, codec;
  int32_t sample_rate = 0, bit_rate = 0;
};

struct Core::FindStreamItem {
  std::string device_id, channel_id, bid, stream_type, ipc_ip, ipc_port;
  int64_t lefttime_ms = 0, idle_start_at = 0;
  int32_t online_play_count = 0;
  StreamVideo video;
  StreamAudio audio;
  std::string created_at, stream_name, push_addr;
  bool unabled = false, status = false;
  int64_t lose_packet_rate = 0, read_bytes_sum = 0, total_bytes_sum = 0;
  std::string pull_url;
};

struct Core::FindSubscriptionsOutput {
  std::string session_id, created_at, protocol, remote_addr, last_updated_at;
  int32_t bitrate_kbits = 0;
  uint64_t read_bytes_sum = 0;
  int32_t read_bitrate_kbits = 0;
  uint64_t wrote_bytes_sum = 0;
  int32_t write_bitrate_kbits = 0;
};

}  // namespace media

OMB_REFLECT(media::StreamVideo, OMB_FIELD(media::StreamVideo, codec, "Codec", R"(json:"codec")"),
            OMB_FIELD(media::StreamVideo, bit_rate, "BitRate", R"(json:"bit_rate")"),
            OMB_FIELD(media::StreamVideo, fps, "FPS", R"(json:"fps")"),
            OMB_FIELD(media::StreamVideo, width, "Width", R"(json:"width")"),
            OMB_FIELD(media::StreamVideo, height, "Height", R"(json:"height")"));
OMB_REFLECT(media::StreamAudio, OMB_FIELD(media::StreamAudio, device_codec, "DeviceCodec", R"(json:"device_codec")"),
            OMB_FIELD(media::StreamAudio, codec, "Codec", R"(json:"codec")"),
            OMB_FIELD(media::StreamAudio, sample_rate, "SampleRate", R"(json:"sample_rate")"),
            OMB_FIELD(media::StreamAudio, bit_rate, "BitRate", R"(json:"bit_rate")"));
OMB_REFLECT(media::Core::FindStreamItem,
            OMB_FIELD(media::Core::FindStreamItem, device_id, "DeviceID", R"(json:"device_id")"),
            OMB_FIELD(media::Core::FindStreamItem, channel_id, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(media::Core::FindStreamItem, bid, "BID", R"(json:"bid")"),
            OMB_FIELD(media::Core::FindStreamItem, stream_type, "StreamType", R"(json:"stream_type")"),
            OMB_FIELD(media::Core::FindStreamItem, ipc_ip, "IPCIP", R"(json:"ipc_ip")"),
            OMB_FIELD(media::Core::FindStreamItem, ipc_port, "IPCPort", R"(json:"ipc_port")"),
            OMB_FIELD(media::Core::FindStreamItem, lefttime_ms, "LeftTimeMs", R"(json:"lefttime_ms")"),
            OMB_FIELD(media::Core::FindStreamItem, idle_start_at, "IdleStartAt", R"(json:"idle_start_at")"),
            OMB_FIELD(media::Core::FindStreamItem, online_play_count, "OnlinePlayCount", R"(json:"online_play_count")"),
            OMB_FIELD(media::Core::FindStreamItem, video, "Video", R"(json:"video")"),
            OMB_FIELD(media::Core::FindStreamItem, audio, "Audio", R"(json:"audio")"),
            OMB_FIELD(media::Core::FindStreamItem, created_at, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(media::Core::FindStreamItem, stream_name, "StreamName", R"(json:"stream_name")"),
            OMB_FIELD(media::Core::FindStreamItem, push_addr, "PushAddr", R"(json:"push_addr")"),
            OMB_FIELD(media::Core::FindStreamItem, unabled, "Unabled", R"(json:"unabled")"),
            OMB_FIELD(media::Core::FindStreamItem, status, "Status", R"(json:"status")"),
            OMB_FIELD(media::Core::FindStreamItem, lose_packet_rate, "LosePacketRate", R"(json:"lose_packet_rate")"),
            OMB_FIELD(media::Core::FindStreamItem, read_bytes_sum, "ReadBytesSum", R"(json:"read_bytes_sum")"),
            OMB_FIELD(media::Core::FindStreamItem, total_bytes_sum, "TotalBytesSum", R"(json:"total_bytes_sum")"),
            OMB_FIELD(media::Core::FindStreamItem, pull_url, "PullURL", R"(json:"pull_url")"));
OMB_REFLECT(media::Core::FindSubscriptionsOutput,
            OMB_FIELD(media::Core::FindSubscriptionsOutput, session_id, "SessionID", R"(json:"session_id")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, created_at, "CreatedAt", R"(json:"created_at")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, protocol, "Protocol", R"(json:"protocol")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, remote_addr, "RemoteAddr", R"(json:"remote_addr")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, last_updated_at, "LastUpdatedAt",
                      R"(json:"last_updated_at")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, bitrate_kbits, "BitrateKbits", R"(json:"bitrate_kbits")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, read_bytes_sum, "ReadBytesSum", R"(json:"read_bytes_sum")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, read_bitrate_kbits, "ReadBitrateKbits",
                      R"(json:"read_bitrate_kbits")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, wrote_bytes_sum, "WroteBytesSum",
                      R"(json:"wrote_bytes_sum")"),
            OMB_FIELD(media::Core::FindSubscriptionsOutput, write_bitrate_kbits, "WriteBitrateKbits",
                      R"(json:"write_bitrate_kbits")"));
