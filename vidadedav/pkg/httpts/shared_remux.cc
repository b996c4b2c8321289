#include "vidadedav/pkg/httpts/shared_remux.h"

namespace httpts {

SharedRemux::SharedRemux(const vorniklog::Logger& log) : remuxer_(remux::NewRtmp2MpegtsRemuxer(this)) {
  remuxer_->WithLog(log);
}

void SharedRemux::Feed(const base::RtmpMsg& msg) {
  out_.clear();
  remuxer_->FeedRtmpMessage(msg);
}

std::vector<connection::Block> SharedRemux::Start() const {
  std::vector<connection::Block> bs;
  if (!CanStart()) return bs;
  bs.reserve(run_.size() + 1);
  bs.push_back(*patpmt_);
  bs.insert(bs.end(), run_.begin(), run_.end());
  return bs;
}

void SharedRemux::OnPatPmt(std::vector<uint8_t> b) {
  patpmt_ = connection::Block::Of(std::move(b));
  out_.push_back(*patpmt_);
}

void SharedRemux::OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool) {
  bool video = frame.Sid != mpegts::kStreamIdAudio;
  sawVideo_ = sawVideo_ || video;
  connection::Block b = connection::Block::Of(std::move(tsPackets));
  bool startPoint = video ? frame.Key : !sawVideo_;
  if (startPoint) {
    run_.clear();
    runBytes_ = 0;
  }
  if (startPoint || !run_.empty()) {
    runBytes_ += b.size();
    run_.push_back(b);
    if (runBytes_ > kMaxCachedBytes) {
      run_.clear();
      runBytes_ = 0;
    }
  }
  out_.push_back(std::move(b));
}

}  // namespace httpts
