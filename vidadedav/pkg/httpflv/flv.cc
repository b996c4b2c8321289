/*
 * Turns FLV tags into bytes and back. PackHttpflvTag lays out one tag as header, body and size
 * trailer; TagReader::Feed does the reverse on input cut at arbitrary points, parsing each header
 * with ParseTagHeader and passing on a Tag once its last byte is in. Tag's predicates then look at
 * the parsed type and the first two body bytes in Raw, so Header and Raw have to agree.
 * FlvFileWriter writes the same bytes to disk and needs Open before any write.
 */
#include "vidadedav/pkg/httpflv/flv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vidadedav/utils/bele/bele.h"

namespace httpflv {

const uint8_t FlvHeader[13] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
const Error ErrFileNotExist = Error::New("vaz: file not exist");
const Error ErrTagTooLarge = Error::New("vaz.httpflv: tag too large");
const Error ErrNotFlv = Error::New("vaz.httpflv: not flv");

namespace {
// Returns 0xFF when Raw ends before the body, a value whose nibbles match none of the codec tests
// below.
uint8_t B0(const Tag& t) { return t.Raw.size() > 11 ? t.Raw[11] : 0xFF; }
// The result is an int so that -1 can mean "no such byte" without clashing with a real 0xFF.
int B1(const Tag& t) { return t.Raw.size() > 12 ? t.Raw[12] : -1; }
// The total of 17 is 11 header bytes, two body bytes and the 4-byte trailer. Without it a short
// body would let trailer bytes pass for body bytes.
bool HasBody2(const Tag& t) { return t.Raw.size() >= 13 + 4 && t.Header.DataSize >= 2; }
}  // namespace

std::span<const uint8_t> Tag::Payload() const {
  if (Raw.size() < kTagHeaderSize + kPrevTagSizeFieldSize) return {};
  return std::span<const uint8_t>(Raw).subspan(kTagHeaderSize, Raw.size() - kTagHeaderSize - kPrevTagSizeFieldSize);
}

// Changes the parsed field and the packed bytes together, so that WriteTag, which sends only Raw,
// carries the new time. With Raw under 8 bytes only the field changes.
void Tag::ModTagTimestamp(uint32_t ts) {
  Header.Timestamp = ts;
  if (Raw.size() < 8) return;
  bele::BePutUint24(Raw.data() + 4, ts & 0xFFFFFF);
  Raw[7] = static_cast<uint8_t>(ts >> 24);
}

bool Tag::IsAvc() const { return Header.Type == TagTypeVideo && Raw.size() > 11 && (B0(*this) & 0x0F) == 7; }
bool Tag::IsHevc() const { return Header.Type == TagTypeVideo && Raw.size() > 11 && (B0(*this) & 0x0F) == 12; }
bool Tag::IsAvcKeySeqHeader() const { return Header.Type == TagTypeVideo && HasBody2(*this) && B0(*this) == 0x17 && B1(*this) == 0; }
bool Tag::IsHevcKeySeqHeader() const { return Header.Type == TagTypeVideo && HasBody2(*this) && B0(*this) == 0x1C && B1(*this) == 0; }
bool Tag::IsAvcKeyNalu() const { return Header.Type == TagTypeVideo && HasBody2(*this) && B0(*this) == 0x17 && B1(*this) == 1; }
bool Tag::IsHevcKeyNalu() const { return Header.Type == TagTypeVideo && HasBody2(*this) && B0(*this) == 0x1C && B1(*this) == 1; }
bool Tag::IsAacSeqHeader() const {
  return Header.Type == TagTypeAudio && HasBody2(*this) && (B0(*this) >> 4) == 10 && B1(*this) == 0;
}

// The 32-bit timestamp is split: the low 24 bits come first and the top byte follows them, so
// 0x01020304 is stored as 02 03 04 01. The trailer counts header plus body, so a 6-byte body gives
// 21 buffer bytes and a trailer of 17.
std::vector<uint8_t> PackHttpflvTag(uint8_t t, uint32_t timestamp, std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.size() + 15);
  uint8_t* p = out.data();
  p[0] = t;
  bele::BePutUint24(p + 1, static_cast<uint32_t>(in.size()));
  bele::BePutUint24(p + 4, timestamp & 0xFFFFFF);
  p[7] = static_cast<uint8_t>(timestamp >> 24);
  p[8] = p[9] = p[10] = 0;
  if (!in.empty()) std::memcpy(p + 11, in.data(), in.size());
  bele::BePutUint32(p + 11 + in.size(), static_cast<uint32_t>(in.size() + 11));
  return out;
}

// Reads h[0] to h[7] without a length check, so the caller must supply at least 8 bytes. StreamId
// keeps its default of 0.
TagHeader ParseTagHeader(std::span<const uint8_t> h) {
  TagHeader th;
  th.Type = h[0];
  th.DataSize = bele::BeUint24(h.data() + 1);
  th.Timestamp = bele::BeUint24(h.data() + 4) | (uint32_t(h[7]) << 24);
  return th;
}

// Can be called with pieces of any size, since all progress lives in members. An error from the
// callback ends the call at once, and the bytes of b after that tag are not parsed.
Error TagReader::Feed(std::span<const uint8_t> b, const std::function<Error(Tag&)>& onTag) {
  size_t i = 0;
  while (i < b.size()) {
    if (needFileHeader_) {
      size_t take = std::min(sizeof(FlvHeader) - fileHeaderHave_, b.size() - i);
      for (size_t k = 0; k < take; ++k) {
        size_t at = fileHeaderHave_ + k;
        // Compares only the first three bytes; the other ten are counted and skipped, so differing
        // flags are accepted.
        if (at < 3 && b[i + k] != FlvHeader[at]) return ErrNotFlv;
      }
      fileHeaderHave_ += take;
      i += take;
      if (fileHeaderHave_ == sizeof(FlvHeader)) needFileHeader_ = false;
      continue;
    }
    if (!inBody_) {
      size_t take = std::min(kTagHeaderSize - hdrHave_, b.size() - i);
      std::memcpy(hdr_ + hdrHave_, b.data() + i, take);
      hdrHave_ += take;
      i += take;
      if (hdrHave_ < kTagHeaderSize) break;
      cur_.Header = ParseTagHeader(hdr_);
      // hdrHave_ stays at 11 on this path, so a later call with more bytes parses the same header
      // again and fails again.
      if (cur_.Header.DataSize > maxDataSize_) {
        return Error::WithCause(fmt::format("{}. size={}, max={}", ErrTagTooLarge.Text(), cur_.Header.DataSize,
                                            maxDataSize_),
                                ErrTagTooLarge);
      }
      cur_.Raw.assign(hdr_, hdr_ + kTagHeaderSize);
      // Even a tag with no body still waits for its 4 trailer bytes, so an empty tag is complete
      // at 15 bytes.
      cur_.Raw.resize(kTagHeaderSize + cur_.Header.DataSize + kPrevTagSizeFieldSize);
      rawHave_ = kTagHeaderSize;
      inBody_ = true;
      hdrHave_ = 0;
    }
    size_t take = std::min(cur_.Raw.size() - rawHave_, b.size() - i);
    std::memcpy(cur_.Raw.data() + rawHave_, b.data() + i, take);
    rawHave_ += take;
    i += take;
    if (rawHave_ == cur_.Raw.size()) {
      inBody_ = false;
      Tag t = std::move(cur_);
      // The reader is back in its between-tags state before the callback runs, which leaves the
      // callback free to move the tag away.
      cur_ = Tag{};
      if (auto err = onTag(t)) return err;
    }
  }
  return {};
}

FlvFileWriter::~FlvFileWriter() { Dispose(); }

Error FlvFileWriter::Open(const std::string& filename) {
  if (std::string e = file_.Create(filename); !e.empty()) return Error::New(e);
  return {};
}

Error FlvFileWriter::WriteFlvHeader() { return WriteRaw(FlvHeader); }

Error FlvFileWriter::WriteRaw(std::span<const uint8_t> b) {
  if (!file_.IsOpen()) return ErrFileNotExist;
  if (std::string e = file_.Write(b); !e.empty()) return Error::New(e);
  return {};
}

// A second call finds the file closed and returns ErrFileNotExist; the destructor ignores that
// result.
Error FlvFileWriter::Dispose() {
  if (!file_.IsOpen()) return ErrFileNotExist;
  file_.Close();
  return {};
}

}  // namespace httpflv
