#include "vidadedav/pkg/httpts/shared_remux.h"

namespace httpts {

SharedRemux::SharedRemux(const vorniklog::Logger& log) : remuxer_(remux::NewRtmp2MpegtsRemuxer(this)) {
  remuxer_->WithLog(log);
}

void SharedRemux::Feed(const base::RtmpMsg& msg) {
  out_.clear();
  outFresh_.clear();
  remuxer_->FeedRtmpMessage(msg);
}

std::vector<connection::Block> SharedRemux::Start() const {
  std::vector<connection::Block> bs;
  if (!CanStart()) return bs;
  bs.reserve(run_.size() + 1);
  bs.push_back(*patpmt_);
  for (const runBlock& r : run_)
    if (!r.late) bs.push_back(r.b);
  return bs;
}

void SharedRemux::OnPatPmt(std::vector<uint8_t> b) {
  patpmt_ = connection::Block::Of(std::move(b));
  out_.push_back(*patpmt_);
  outFresh_.push_back(*patpmt_);
}

void SharedRemux::OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool) {
  bool video = frame.Sid != mpegts::kStreamIdAudio;
  sawVideo_ = sawVideo_ || video;
  connection::Block b = connection::Block::Of(std::move(tsPackets));
  bool startPoint = video ? frame.Key : !sawVideo_;
  if (startPoint) {
    // Sound of the key frame's time that came before it (inputs whose pictures come later
    // than their sound, as WebRTC's do): the last PES of the PID before the key frame, so the
    // run keeps the PID's counters gapless.
    std::vector<runBlock> early;
    for (auto it = run_.rbegin(); video && it != run_.rend(); ++it) {
      if (!it->audio) continue;
      if (it->late || it->pts < frame.Dts) break;
      early.push_back(*it);
    }
    run_.clear();
    runBytes_ = 0;
    startDts_ = frame.Dts;
    ++runId_;
    soundOfRun_ = !video || !early.empty();
    run_.push_back({b, !video, frame.Pts, false});
    runBytes_ += b.size();
    for (auto it = early.rbegin(); it != early.rend(); ++it) {
      run_.push_back(*it);
      runBytes_ += it->b.size();
    }
    outFresh_.push_back(b);
    out_.push_back(std::move(b));
    return;
  }
  // Sound that comes after the key frame but is older than it (inputs that send their sound
  // in bunches, as RTP does) belongs to pictures that a player starting here never gets.
  // Leaving out the head of a PID keeps its counters gapless from the player's first packet.
  const bool late = !video && !soundOfRun_ && frame.Pts < startDts_;
  if (!video && !late) soundOfRun_ = true;
  if (!run_.empty()) {
    runBytes_ += b.size();
    run_.push_back({b, !video, frame.Pts, late});
    if (runBytes_ > kMaxCachedBytes) {
      run_.clear();
      runBytes_ = 0;
    }
  }
  if (!late) outFresh_.push_back(b);
  out_.push_back(std::move(b));
}

}  // namespace httpts
