// Media sessions opened with an INVITE (live, playback, download): one Stream record each, in
// the stream store that the `.streams.dat` snapshot keeps across a restart, so that a session
// can still be ended with a BYE in the dialog of the device's 200 answer. Records are changed
// only on the device server's strand; the store's map is locked so that readers elsewhere and
// the snapshot see whole entries.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/gbsdk/pkg/gosip/ipc.h"

namespace gosip {

inline const std::string ErrStreamNotFound = "流不存在";
inline const std::string ErrDeviceBusy = "设备资源被占用";

// What is kept of the device's 200 answer to an INVITE: enough to send a BYE in its dialog.
struct StoreResp {
  std::string CallID, FromDisPlay, FromTag, ToDisPlay, ToTag, SipVersion, MessageID;
  int64_t StatusCode = 0;
  std::string Reason;
  std::string Body;  // the device's SDP
};

struct Stream {
  std::string Key;
  int64_t T = 0;  // 0 live, 1 playback, 2 download
  std::string DeviceID, ChannelID, VAZStreamName;
  bool Status = false;
  std::string KeepAliveURL, RTPIP;
  int64_t RTPPort = 0;
  std::shared_ptr<StoreResp> Resp;  // "store_resp"
  int64_t Cseq = 0;
  std::string SDP;
  Time CreatedAt{};
  std::string streamID, ssrc;
  std::string MediaTransport;  // "UDP", "TCP" or "TCPA", any case
  std::string SIPTransport;
  Time StartAt{}, EndAt{};
  Time LastKeepaliveAt{}, ActiveTime{}, IdleStartAt{};
  int64_t Unstable = 0;
  std::vector<std::string> SIPHistory;
  std::string SIPStatus;
  bool Explain = false;
  std::optional<std::string> CallID;  // the INVITE's Call-ID instead of a new one
  std::string fromTag;
  int64_t DownloadSpeed = 0;  // the offer's downloadspeed (0: 4); not kept in the snapshot
  // read from the snapshot: its receiver went with the process that made it
  bool restored = false;
  // CSeq of our last request in the dialog: each later INFO or BYE takes the next number, as
  // a device refuses (or takes for a retransmission) a request whose number did not rise
  uint32_t dialogCSeq = 0;

  std::string GetKeepAliveURL() const { return KeepAliveURL; }
  std::string GetStoreRespBody() const { return Resp ? Resp->Body : std::string(); }
  void PushHistory(const std::string& s) {
    if (Explain) SIPHistory.push_back(s);
  }
  // The JSON text of the serialised fields.
  std::string MarshalBinary() const;
  static std::expected<std::shared_ptr<Stream>, std::string> UnmarshalBinary(std::string_view json);
};

// The stream server's answer to a receiver start or a TCP-active connect.
struct StreamData {
  int64_t ErrorCode = 0;
  std::string Desp;
  std::string StreamName, SessionID;
  int64_t Port = 0;
};
// Reads either reply form of the control API: {"error_code","desp","data"} or the envelope
// {"code","msg","data"}. A start that could not open its port (code 0 with port 0 in the
// envelope) reads as 2002, so the caller moves on to the next port.
StreamData ParseStreamData(std::string_view body, bool startReply);

// "playing:<channel>:device:<device>:stream" and "playback:<name>:device:<device>:stream".
std::string LiveKey(const std::string& channel, const std::string& device);
std::string PlaybackKey(const std::string& nameOrChannel, const std::string& device);
// The playback key for a kind other than 0, else the live key.
std::string GetPlayingStreamKey(const std::string& device, const std::string& second, int64_t kind);

// The SSRC "%d%s%04d": kind, five characters of the domain (its 4th to 8th; a shorter domain
// is padded with zeros on the right so the SSRC keeps ten digits), serial n mod 9000.
std::string MakeSSRC(int64_t kind, const std::string& domain, int64_t n);
// One leading "0" dropped, the rest read as decimal, written as %08X.
std::string SSRC2Stream(const std::string& ssrc);

// The parts of an INVITE's SDP offer.
struct OfferParts {
  std::string channel, ip, name;  // o= user and u=, o=/c= address, s=
  Time start{}, end{};            // t=, zero for live
  int64_t port = 0;
  std::string transport;          // "TCP" and "TCPA" add setup and connection attributes
  bool tcp = false;               // m= TCP/RTP/AVP instead of RTP/AVP
  bool h265 = false;              // format 100 H265/90000 as well
  std::string downloadSpeed;      // a=downloadspeed when not empty
  std::string ssrc;               // y=
};
std::string InviteOffer(const OfferParts& o);

// A MANSRTSP command of playback control: the request line, its CSeq and one more line, each
// ended by CR LF.
std::string MansrtspBody(const std::string& method, const std::string& cseq, const std::string& line);
// "Scale: %0.2f"; a speed of 0 or below, or no number at all, plays at 1.
std::string ScaleLine(float speed);

class StreamDB {
 public:
  // Loads the snapshot; a missing or unreadable file starts empty.
  explicit StreamDB(std::filesystem::path file);
  const std::filesystem::path& File() const { return file_; }

  std::shared_ptr<Stream> Load(const std::string& key) const;
  void Store(const std::string& key, std::shared_ptr<Stream> s);
  void Delete(const std::string& key);
  // Walks a copy of the entries (storing or deleting during the walk is allowed).
  void Range(const std::function<bool(const std::string&, const std::shared_ptr<Stream>&)>& visit) const;
  size_t Len() const;
  // Receive ports of the sessions kept from before a restart and not ended yet: their devices
  // may still be sending there (UDP keeps no connection that the restart would have cut).
  std::set<int64_t> RestoredPorts() const;
  // The key of the record whose ChannelID or VAZStreamName is the name; empty for none.
  std::string KeyByName(const std::string& name) const;
  // The key of the record whose INVITE dialog has this Call-ID; empty for none.
  std::string KeyByCallID(const std::string& callID) const;

  void Touch() { dirty_ = true; }
  bool Dirty() const { return dirty_; }
  std::expected<std::string, std::string> Snapshot();

 private:
  void indexLocked(const std::string& key, const Stream& s, int delta);
  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> data_;
  // name (channel id or stream-server name) -> keys holding it; the keep-alive report of
  // thousands of streams must not walk the store once per report
  std::map<std::string, std::map<std::string, int>> byName_;
  std::atomic<bool> dirty_{false};
};

}  // namespace gosip
