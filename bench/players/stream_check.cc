#include "bench/players/stream_check.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace players {

namespace {

constexpr uint64_t kMaxFrame = 16u << 20;  // no media unit of ours comes near this

uint32_t Be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | Be24(p + 1); }

}  // namespace

ResponseHead ParseResponseHead(std::string_view buf) {
  ResponseHead h;
  auto end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (buf.size() > 16384) h.status = -1;
    return h;
  }
  h.length = end + 4;
  std::string head(buf.substr(0, end));
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!head.starts_with("http/1.") || head.size() < 12) {
    h.status = -1;
    return h;
  }
  h.status = std::atoi(head.c_str() + 9);
  if (h.status <= 0) h.status = -1;
  for (size_t p = head.find("\r\ntransfer-encoding:"); p != std::string::npos; p = std::string::npos) {
    auto eol = head.find("\r\n", p + 2);
    if (head.substr(p, eol - p).find("chunked") != std::string::npos) h.chunked = true;
  }
  return h;
}

bool Dechunker::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < in.size()) {
    if (state_ == 1) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - i));
      out.insert(out.end(), in.begin() + i, in.begin() + i + n);
      i += n;
      left_ -= n;
      if (left_ == 0) state_ = 2;
      continue;
    }
    char ch = static_cast<char>(in[i++]);
    if (ch != '\n') {
      if (line_.size() > 64) return false;
      line_ += ch;
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (state_ == 2) {
      if (!line_.empty()) return false;
      state_ = 0;
      continue;
    }
    uint64_t size = 0;
    size_t digits = 0;
    for (char c : line_) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                         : -1;
      if (v < 0) break;
      if (++digits > 8) return false;
      size = size * 16 + static_cast<uint64_t>(v);
    }
    line_.clear();
    if (digits == 0 || size == 0) return false;  // bad size line, or the last chunk: the stream ended
    left_ = size;
    state_ = 1;
  }
  return true;
}

bool WsDeframer::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < in.size()) {
    if (in_payload_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - i));
      if (data_) out.insert(out.end(), in.begin() + i, in.begin() + i + n);
      i += n;
      left_ -= n;
      if (left_ == 0) in_payload_ = false;
      continue;
    }
    head_.push_back(in[i++]);
    if (head_.size() < 2) continue;
    if (head_[1] & 0x80) return false;  // a server never masks
    size_t need = 2 + ((head_[1] & 0x7f) == 126 ? 2 : (head_[1] & 0x7f) == 127 ? 8 : 0);
    if (head_.size() < need) continue;
    uint64_t len = head_[1] & 0x7f;
    if (len == 126) len = (uint64_t(head_[2]) << 8) | head_[3];
    if (len == 127) {
      len = 0;
      for (int k = 2; k < 10; ++k) len = (len << 8) | head_[k];
    }
    int op = head_[0] & 0x0f;
    head_.clear();
    if (op == 8 || len > kMaxFrame) return false;
    if (op != 0 && op != 1 && op != 2 && op != 9 && op != 10) return false;
    data_ = op <= 2;
    left_ = len;
    in_payload_ = len > 0;
  }
  return true;
}

void FlvChecker::Fail(std::string e) {
  if (error_.empty()) error_ = std::move(e);
}

void FlvChecker::Feed(std::span<const uint8_t> in) {
  if (!error_.empty()) return;
  buf_.insert(buf_.end(), in.begin(), in.end());
  for (;;) {
    const uint8_t* p = buf_.data() + pos_;
    size_t have = buf_.size() - pos_;
    if (!header_) {
      if (have < 13) break;
      if (std::memcmp(p, "FLV", 3) != 0) return Fail("no FLV header");
      uint32_t hsize = Be32(p + 5);
      if (hsize != 9) return Fail(fmt::format("FLV header size {}", hsize));
      if (Be32(p + 9) != 0) return Fail("first previous-tag-size not 0");
      header_ = true;
      pos_ += 13;
      continue;
    }
    if (have < 11) break;
    int type = p[0] & 0x1f;
    uint32_t size = Be24(p + 1);
    if (size > kMaxFrame) return Fail(fmt::format("tag {} of {} bytes", tags_, size));
    if (have < 11 + size + 4) break;
    int64_t ts = int64_t(Be24(p + 4)) | (int64_t(p[7]) << 24);
    uint32_t prev = Be32(p + 11 + size);
    if (prev != size + 11)
      return Fail(fmt::format("tag {} (type {}, {} bytes): previous-tag-size {}", tags_, type, size, prev));
    if (type != 8 && type != 9 && type != 18) return Fail(fmt::format("tag {} of type {}", tags_, type));
    const uint8_t* d = p + 11;
    if ((type == 8 || type == 9) && size >= 2) {
      int track = type == 9 ? 0 : 1;
      // AVC/HEVC and AAC sequence headers may carry any time; frames may not go back.
      bool seq = type == 9 ? ((d[0] & 0x0f) == 7 || (d[0] & 0x0f) == 12) && d[1] == 0
                           : (d[0] >> 4) == 10 && d[1] == 0;
      if (!seq) {
        if (ts < last_ts_[track])
          return Fail(fmt::format("{} timestamp {} after {}", track == 0 ? "video" : "audio", ts, last_ts_[track]));
        last_ts_[track] = ts;
        if (on_) on_(Unit{track, ts, type == 9 && (d[0] >> 4) == 1});
      }
    }
    ++tags_;
    pos_ += 11 + size + 4;
  }
  if (pos_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
}

void TsChecker::Fail(std::string e) {
  if (error_.empty()) error_ = std::move(e);
}

void TsChecker::Feed(std::span<const uint8_t> in) {
  if (!error_.empty()) return;
  buf_.insert(buf_.end(), in.begin(), in.end());
  size_t pos = 0;
  while (buf_.size() - pos >= 188 && error_.empty()) {
    Packet(buf_.data() + pos);
    pos += 188;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void TsChecker::Packet(const uint8_t* p) {
  if (p[0] != 0x47) return Fail(fmt::format("packet {}: lost sync", packets_));
  int n = static_cast<int>(packets_++);
  int pid = ((p[1] & 0x1f) << 8) | p[2];
  if (pid == 0x1fff) return;
  bool pusi = p[1] & 0x40;
  int afc = (p[3] >> 4) & 3, cc = p[3] & 0x0f;
  size_t off = 4;
  bool disc = false, rai = false;
  if (afc & 2) {
    int alen = p[4];
    if (alen > 183) return Fail(fmt::format("packet {}: adaptation field of {} bytes", n, alen));
    if (alen > 0) {
      disc = p[5] & 0x80;
      rai = p[5] & 0x40;
    }
    off = 5 + static_cast<size_t>(alen);
  }
  if (afc & 1) {
    auto it = cc_.find(pid);
    if (it != cc_.end() && !disc) {
      if (cc == it->second) {
        if (repeated_[pid]) return Fail(fmt::format("packet {}: pid {} counter {} repeated twice", n, pid, cc));
        repeated_[pid] = true;
      } else if (cc != ((it->second + 1) & 0x0f)) {
        return Fail(fmt::format("packet {}: pid {} counter {} after {}", n, pid, cc, it->second));
      } else {
        repeated_[pid] = false;
      }
    }
    cc_[pid] = cc;
  }
  if (!(afc & 1) || !pusi || off >= 188) return;
  const uint8_t* d = p + off;
  size_t len = 188 - off;
  if (pid == 0 || pid == pmt_pid_) {
    size_t ptr = d[0];
    if (1 + ptr + 12 > len) return;
    const uint8_t* s = d + 1 + ptr;
    size_t slen = std::min<size_t>(((s[1] & 0x0f) << 8) | s[2], len - 1 - ptr - 3);
    if (slen < 13) return;
    if (pid == 0 && s[0] == 0) {
      for (size_t k = 8; k + 4 <= 3 + slen - 4; k += 4)
        if (((s[k] << 8) | s[k + 1]) != 0) {
          pmt_pid_ = ((s[k + 2] & 0x1f) << 8) | s[k + 3];
          break;
        }
    } else if (s[0] == 2) {
      size_t k = 12 + (((s[10] & 0x0f) << 8) | s[11]);
      while (k + 5 <= 3 + slen - 4) {
        int type = s[k], es = ((s[k + 1] & 0x1f) << 8) | s[k + 2];
        if ((type == 0x1b || type == 0x24) && video_pid_ < 0) video_pid_ = es;
        if ((type == 0x0f || type == 0x03 || type == 0x04) && audio_pid_ < 0) audio_pid_ = es;
        k += 5 + (((s[k + 3] & 0x0f) << 8) | s[k + 4]);
      }
    }
    return;
  }
  if (pid != video_pid_ && pid != audio_pid_) return;
  if (len < 14 || d[0] != 0 || d[1] != 0 || d[2] != 1) return;
  int flags = d[7] >> 6;
  if (flags < 2) return;
  const uint8_t* t = d + (flags == 3 && len >= 19 ? 14 : 9);
  int64_t ts90 = (int64_t((t[0] >> 1) & 7) << 30) | (int64_t(t[1]) << 22) | (int64_t(t[2] >> 1) << 15) |
                 (int64_t(t[3]) << 7) | (t[4] >> 1);
  if (on_) on_(Unit{pid == video_pid_ ? 0 : 1, ts90 / 90, pid == video_pid_ && rai});
}

void RtpChecker::Feed(int track, std::span<const uint8_t> p) {
  if (!error_.empty() || track < 0 || track > 1) return;
  if (p.size() < 12 || (p[0] >> 6) != 2) {
    error_ = "not an RTP packet (" + std::to_string(p.size()) + " bytes" + (p.empty() ? std::string() : ", first " + std::to_string(p[0])) + ")";
    return;
  }
  ++packets_;
  int seq = (p[2] << 8) | p[3];
  uint32_t ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  if (last_seq_[track] >= 0) {
    int gap = (seq - last_seq_[track] - 1) & 0xFFFF;
    if (gap != 0 && gap < 0x8000) {
      if (!lossAllowed_) {
        error_ = fmt::format("{} sequence {} after {}", track == 0 ? "video" : "audio", seq, last_seq_[track]);
        return;
      }
      lost_ += static_cast<uint64_t>(gap);
    } else if (gap != 0) {
      return;  // late or repeated
    }
  }
  last_seq_[track] = seq;
  // 64-bit RTP time: the signed step from the last timestamp.
  ext_ts_[track] = ext_ts_[track] < 0 ? ts : ext_ts_[track] + static_cast<int32_t>(ts - last_ts_[track]);
  last_ts_[track] = ts;
  int64_t ms = ext_ts_[track] * 1000 / rate_[track];
  if (track == 1) {
    on_(Unit{1, ms, false});
    return;
  }
  // H.264 payload: an IDR or SPS in a single NAL unit, an aggregate or a fragment start.
  size_t cc = p[0] & 0x0F, off = 12 + 4 * cc;
  if ((p[0] & 0x10) && p.size() >= off + 4) off += 4 + 4 * ((p[off + 2] << 8) | p[off + 3]);
  if (off < p.size()) {
    int nal = p[off] & 0x1F;
    if (nal == 24 && off + 3 < p.size()) nal = p[off + 3] & 0x1F;
    if (nal == 28 && off + 1 < p.size() && (p[off + 1] & 0x80)) nal = p[off + 1] & 0x1F;
    if (nal == 5 || nal == 7) au_key_ = true;
  }
  if (p[1] & 0x80) {
    on_(Unit{0, ms, au_key_});
    au_key_ = false;
  }
}

}  // namespace players
