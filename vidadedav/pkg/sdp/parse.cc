/*
 * Turns SDP text into one MediaDesc for each m= line, then folds those into a LogicContext holding
 * the codec, clock rate, payload type and parameter sets of audio and video. The text is cut into
 * CRLF lines; an m= line opens a description and the attribute lines after it fill it. A malformed
 * attribute line fails the pass, which is run once more with folded a=fmtp lines joined. Codec
 * data that cannot be decoded from a well-formed a=fmtp is only logged, so callers must expect a
 * context without it. Intermediate views point into the caller's bytes, while the results own
 * their strings.
 */
#include <charconv>

#include <fmt/format.h>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/sdp/logic_context.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace sdp {

namespace {

// Built on the first call, so it does not depend on the order in which static objects of other
// source files are initialised.
vorniklog::Logger& log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("sdp");
  return l;
}

// The default argument is evaluated where sdpErr is called, so the wrapped error names the parser
// that failed and not this helper.
std::unexpected<Error> sdpErr(std::source_location loc = std::source_location::current()) {
  return std::unexpected(vornikerrors::Wrap(ErrSdp, loc));
}

// Decimal with an optional sign, the whole text; the error reads like the C library's.
std::expected<int, Error> atoi(std::string_view s) {
  // from_chars takes a minus but no plus, hence the plus is cut off first. "+-5" would then pass
  // as -5, which the last test below rejects; "8 " fails because parsing stops before the end.
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (d.empty() || ec != std::errc() || p != d.data() + d.size() || (d[0] == '-' && s[0] == '+')) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return std::unexpected(Error::New(fmt::format("strconv.Atoi: parsing \"{}\": {}", s, why)));
  }
  return v;
}

// maxParts counts pieces, not cuts: "a:b:c" with ":" and 2 gives "a" and "b:c". At least one piece
// comes back, an empty one for empty text, so the callers' size checks detect a missing separator.
// sep must not be empty, as the loop would then find it at 0 and make no progress. The pieces are
// views into s.
std::vector<std::string_view> split(std::string_view s, std::string_view sep, size_t maxParts = SIZE_MAX) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < maxParts) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.push_back(s);
  return out;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text of nothing but white space must leave here: with b at npos the length below would be
  // meaningless.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::expected<std::vector<uint8_t>, Error> b64(std::string_view s) {
  auto d = jsonx::Base64Decode(s, false);
  if (!d) return std::unexpected(Error::New("illegal base64 data"));
  return std::vector<uint8_t>(d->begin(), d->end());
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The cast matters because tolower is undefined for a negative char, which a byte above 0x7F can
  // be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Attributes before the first m= line are parsed and may still fail the call, but their values are
// dropped because cur is empty. Within one description a repeated attribute replaces the earlier
// one.
std::expected<std::vector<MediaDesc>, Error> parseSdp2RawContext(const std::vector<std::string_view>& lines) {
  std::vector<MediaDesc> out;
  std::optional<MediaDesc> cur;
  for (auto line : lines) {
    if (line.starts_with("m=")) {
      auto m = ParseM(line);
      if (!m) return std::unexpected(m.error());
      // The previous description is complete once the next m= line has parsed; the last one has no
      // successor and is stored after the loop.
      if (cur) out.push_back(std::move(*cur));
      cur = MediaDesc{};
      cur->m = std::move(*m);
    }
    if (line.starts_with("a=rtpmap")) {
      auto r = ParseARtpMap(line);
      if (!r) return std::unexpected(r.error());
      if (cur) cur->aRtpMap = std::move(*r);
    }
    if (line.starts_with("a=fmtp")) {
      auto f = ParseAFmtPBase(line);
      if (!f) return std::unexpected(f.error());
      if (cur) cur->aFmtPBase = std::move(*f);
    }
    // Matched without the colon, so a bare "a=control" reaches ParseAControl and fails the pass
    // instead of being skipped.
    if (line.starts_with("a=control")) {
      auto c = ParseAControl(line);
      if (!c) return std::unexpected(c.error());
      if (cur) cur->aControl.Value = std::move(*c);
    }
  }
  if (cur) out.push_back(std::move(*cur));
  return out;
}

}  // namespace

// For "m=audio 0 RTP/AVP 8" the fourth item, 8, becomes PT. A missing or non-numeric one leaves PT
// at its default and is no error; further payload types on the line are ignored.
std::expected<M, Error> ParseM(std::string_view line) {
  if (line.starts_with("m=")) line.remove_prefix(2);
  auto items = split(line, " ");
  if (items.empty()) return sdpErr();
  M m;
  m.Media = std::string(items[0]);
  if (items.size() >= 4) {
    if (auto pt = atoi(items[3])) m.PT = *pt;
  }
  return m;
}

// "a=rtpmap:97 MPEG4-GENERIC/44100/2" splits into "97" and the rest, then into name, clock rate
// 44100 and parameters "2". The parameters may be absent, the clock rate may not.
std::expected<ARtpMap, Error> ParseARtpMap(std::string_view line) {
  auto items = split(line, ":", 2);
  if (items.size() != 2) return sdpErr();
  items = split(items[1], " ", 2);
  if (items.size() != 2) return sdpErr();
  ARtpMap r;
  auto pt = atoi(items[0]);
  if (!pt) return std::unexpected(pt.error());
  r.PayloadType = *pt;
  auto parts = split(items[1], "/", 3);
  if (parts.size() < 2) return sdpErr();
  r.EncodingName = std::string(parts[0]);
  auto clock = atoi(parts[1]);
  if (!clock) return std::unexpected(clock.error());
  r.ClockRate = *clock;
  if (parts.size() == 3) r.EncodingParameters = std::string(parts[2]);
  return r;
}

std::expected<AFmtPBase, Error> ParseAFmtPBase(std::string_view line) {
  auto items = split(line, ":", 2);
  if (items.size() != 2) return sdpErr();
  items = split(items[1], " ", 2);
  if (items.size() != 2) return sdpErr();
  AFmtPBase f;
  auto format = atoi(items[0]);
  if (!format) return std::unexpected(format.error());
  f.Format = *format;
  for (auto piece : split(items[1], ";")) {
    piece = trim(piece);
    if (piece.empty()) continue;
    // Cutting at the first '=' keeps base64 padding in the value:
    // "sprop-parameter-sets=Z2QAFqw=,aOvjyw==" loses nothing. A piece without '=' is cut at its
    // first space, and one with neither fails the line. A repeated key keeps its last value.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) eq = piece.find(' ');
    if (eq == std::string_view::npos) return sdpErr();
    f.Parameters[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return f;
}

std::expected<std::string, Error> ParseAControl(std::string_view line) {
  constexpr std::string_view kPrefix = "a=control:";
  if (!line.starts_with(kPrefix)) return sdpErr();
  return std::string(line.substr(kPrefix.size()));
}

std::expected<std::vector<uint8_t>, Error> ParseAsc(const AFmtPBase& f) {
  auto it = f.Parameters.find("config");
  // Two hex digits make a byte and at least two bytes are required: "1210" gives 0x12 0x10, while
  // "119" is refused for its odd length.
  if (it == f.Parameters.end() || it->second.size() < 4 || it->second.size() % 2 != 0) return sdpErr();
  std::vector<uint8_t> out(it->second.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The end pointer limits from_chars to two characters; comparing p with it catches "1g", where
    // one digit parses and ec reports success.
    auto [p, ec] = std::from_chars(it->second.data() + 2 * i, it->second.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || p != it->second.data() + 2 * i + 2)
      return std::unexpected(Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X}", it->second[2 * i])));
  }
  return out;
}

std::expected<SpsPps, Error> ParseSpsPps(const AFmtPBase& f) {
  auto it = f.Parameters.find("sprop-parameter-sets");
  if (it == f.Parameters.end()) return sdpErr();
  // The first comma divides SPS from PPS, so a lone SPS is an error.
  auto items = split(it->second, ",", 2);
  if (items.size() != 2) return sdpErr();
  auto sps = b64(items[0]);
  if (!sps) return sdpErr();
  auto pps = b64(items[1]);
  if (!pps) return std::unexpected(pps.error());
  return SpsPps{std::move(*sps), std::move(*pps)};
}

std::expected<VpsSpsPps, Error> ParseVpsSpsPps(const AFmtPBase& f) {
  VpsSpsPps out;
  // dst and names are paired by index and must keep the same order. One missing or undecodable set
  // fails the whole call, so the caller gets three sets or none.
  std::vector<uint8_t>* dst[] = {&out.Vps, &out.Sps, &out.Pps};
  const char* names[] = {"sprop-vps", "sprop-sps", "sprop-pps"};
  for (int i = 0; i < 3; ++i) {
    auto it = f.Parameters.find(names[i]);
    if (it == f.Parameters.end()) return sdpErr();
    auto d = b64(it->second);
    if (!d) return std::unexpected(d.error());
    *dst[i] = std::move(*d);
  }
  return out;
}

std::expected<std::vector<MediaDesc>, Error> ParseSdp2RawContext(std::span<const uint8_t> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  // A bare "\n" does not end a line: "v=0\nm=audio 0 RTP/AVP 8\n" is a single line starting with
  // "v=" and yields an empty list without an error.
  auto lines = split(s, "\r\n");
  auto r = parseSdp2RawContext(lines);
  // Joining is tried only after a failed pass, so input that parses as it stands is not rewritten.
  if (r) return r;
  // Some writers fold long a=fmtp lines: join the continuation lines and try once more.
  std::vector<std::string> joined;
  bool inFmtp = false;
  for (auto line : lines) {
    if (line.starts_with("a=fmtp")) {
      joined.emplace_back(line);
      inFmtp = true;
    } else if (line.starts_with("m=") || line.starts_with("a=")) {
      joined.emplace_back(line);
      inFmtp = false;
    } else if (inFmtp) {
      // No separator is added, so the continuation must bring its own: "a=fmtp:96" followed by "
      // packetization-mode=1" joins correctly. back() exists here because inFmtp is set only after
      // a line was stored.
      joined.back() += line;
    } else {
      joined.emplace_back(line);
    }
  }
  // Taken after joined has stopped growing, since a reallocation would move the strings and leave
  // earlier views dangling.
  std::vector<std::string_view> views(joined.begin(), joined.end());
  return parseSdp2RawContext(views);
}

// An unknown codec is not an error: the media flag is set and the payload type base becomes
// AvPacketPtUnknown. With several audio or video sections, the later one overwrites the shared
// fields.
std::expected<LogicContext, Error> ParseSdp2LogicContext(std::span<const uint8_t> b) {
  auto descs = ParseSdp2RawContext(b);
  if (!descs) return std::unexpected(descs.error());
  LogicContext ctx;
  for (const auto& d : *descs) {
    if (d.m.Media == "audio") {
      ctx.hasAudio = true;
      ctx.AudioClockRate = d.aRtpMap.ClockRate;
      ctx.audioAControl = d.aControl.Value;
      // The origin type is the number the stream itself uses, the base type the codec constant
      // used internally. H265 sent as 96 keeps origin 96 and gets AvPacketPtHevc as base.
      ctx.audioPayloadTypeOrigin = d.aRtpMap.PayloadType;
      const auto& name = d.aRtpMap.EncodingName;
      if (equalFold(name, "MPEG4-GENERIC")) {
        ctx.audioPayloadTypeBase = base::AvPacketPtAac;
        if (d.aFmtPBase) {
          auto asc = ParseAsc(*d.aFmtPBase);
          if (asc) {
            ctx.Asc = std::move(*asc);
          } else {
            ctx.Asc.clear();
            log().Warnf("parse asc from afmtp failed. err={}", asc.error().Text());
          }
        } else {
          log().Warnf("aac afmtp not exist.");
        }
      } else if (equalFold(name, "PCMA")) {
        ctx.audioPayloadTypeBase = base::AvPacketPtG711A;
      } else if (equalFold(name, "PCMU")) {
        ctx.audioPayloadTypeBase = base::AvPacketPtG711U;
      } else if (equalFold(name, "opus")) {
        ctx.audioPayloadTypeBase = base::AvPacketPtOpus;
      } else if (d.m.PT == 8 || d.m.PT == 0) {
        // Payload types 0 (PCMU) and 8 (PCMA) are static in RTP and need no a=rtpmap. The number
        // on the m= line then serves as both types, and the clock rate falls back to 8000.
        ctx.audioPayloadTypeBase = d.m.PT;
        ctx.audioPayloadTypeOrigin = d.m.PT;
        if (ctx.AudioClockRate == 0) ctx.AudioClockRate = 8000;
      } else {
        ctx.audioPayloadTypeBase = base::AvPacketPtUnknown;
      }
    } else if (d.m.Media == "video") {
      ctx.hasVideo = true;
      ctx.VideoClockRate = d.aRtpMap.ClockRate;
      ctx.videoAControl = d.aControl.Value;
      ctx.videoPayloadTypeOrigin = d.aRtpMap.PayloadType;
      const auto& name = d.aRtpMap.EncodingName;
      // Video names are compared exactly, unlike the audio names above: "h264" ends up as unknown.
      if (name == "H264") {
        ctx.videoPayloadTypeBase = base::AvPacketPtAvc;
        if (d.aFmtPBase) {
          auto r = ParseSpsPps(*d.aFmtPBase);
          if (r) {
            ctx.Sps = std::move(r->Sps);
            ctx.Pps = std::move(r->Pps);
          } else {
            log().Warnf("parse sps pps from afmtp failed. err={}", r.error().Text());
          }
        } else {
          log().Warnf("avc afmtp not exist.");
        }
      } else if (name == "H265") {
        ctx.videoPayloadTypeBase = base::AvPacketPtHevc;
        if (d.aFmtPBase) {
          auto r = ParseVpsSpsPps(*d.aFmtPBase);
          if (r) {
            ctx.Vps = std::move(r->Vps);
            ctx.Sps = std::move(r->Sps);
            ctx.Pps = std::move(r->Pps);
          } else {
            log().Warnf("parse vps sps pps from afmtp failed. err={}", r.error().Text());
          }
        } else {
          log().Warnf("hevc afmtp not exist.");
        }
      } else {
        ctx.videoPayloadTypeBase = base::AvPacketPtUnknown;
      }
    }
  }
  // Keeps the bytes as received, even when parsing needed the joined lines.
  ctx.RawSdp.assign(b.begin(), b.end());
  return ctx;
}

}  // namespace sdp
