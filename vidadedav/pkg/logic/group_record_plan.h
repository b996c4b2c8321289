// Recording into the recording store while the record plan has a stream switched on: a private
// remuxer and an HLS muxer in record mode, fed by the fan-out, whose finished segments move into
// <storage>/<device>/<channel>/<YYYYMMDD>/.
//
// Threads: the switch runs on the caller's task (the control API), the feed on the input's task.
// Both take recMu, which guards the remuxer and muxer references, so a muxer is fed only after
// it was started and never once its dispose began. Lock order: group mu, inMu, then recMu.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/hls/fmp4_muxer.h"
#include "vidadedav/pkg/hls/ts_muxer.h"
#include "vidadedav/pkg/remux/rtmp2fmp4_remuxer.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace logic::detail {

struct GroupImpl;

// The observer of the record remuxer and the record muxer: routes their output to the record
// muxer and the muxers' segment events to the group's observer.
class RecordGroup final : public remux::IRtmp2MpegtsRemuxerObserver,
                          public remux::IRtmp2Fmp4muxerObserver,
                          public hls::ITsMuxerObserver,
                          public hls::IFmp4MuxerObserver {
 public:
  explicit RecordGroup(GroupImpl& g) : g_(g) {}

  // Switches recording on or off; never fails, takes no group lock.
  void SetRecordPlanEnabled(bool enable);
  bool Enabled() const { return recordPlanEnabled.load(); }

  // The fan-out, once per message (under inMu), before the message enters the GOP cache.
  void Feed(const base::RtmpMsg& msg);
  // The input left: close what records, recording stays off until the next switch-on.
  void OnInputLeft();

  void startHlsTsRecordIfNeeded();
  void startHLSFmp4RecordIfNeeded();
  void stopHlsTsRecordIfNeeded();
  void stopHLSFmp4RecordIfNeeded();

  // Remuxer sinks.
  void OnPatPmt(std::vector<uint8_t> b) override;
  void OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) override;
  void OnInitFmp4(std::vector<uint8_t> init) override;
  void OnFmp4Packets(std::vector<uint8_t> b, int64_t partDuration, bool last) override;
  // Muxer events.
  void OnFragmentOpen() override {}
  void OnHlsMakeTs(base::HlsMakeTsInfo info) override;
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info info) override;

  std::atomic<bool> recordPlanEnabled{false};

 private:
  hls::MuxerConfig muxerConfig(bool fmp4);
  void stopTsLocked();
  void stopFmp4Locked();

  GroupImpl& g_;
  std::mutex recMu;
  std::unique_ptr<remux::Rtmp2MpegtsRemuxer> rtmp2MpegtsRecordRemuxer;
  std::unique_ptr<remux::Rtmp2Fmp4Remuxer> rtmp2Fmp4RecordRemuxer;
  bool rtmp2MpegtsRecordRemuxerFirst = true;
  bool rtmp2Fmp4RecordRemuxerFirst = true;
  std::unique_ptr<hls::TsMuxer> hlsTsRecordMuxer;
  std::unique_ptr<hls::Fmp4Muxer> hlsFmp4RecordMuxer;
};

}  // namespace logic::detail
