/*
 * Reads, rewrites and builds metadata payloads, which are an AMF0 name string followed by an
 * object or array. The first string decides everything: if it is "@setDataFrame", the real name
 * comes after it. The two Ensure functions add or remove that prefix and leave the remaining bytes
 * as they were.
 */
#include "vidadedav/pkg/rtmp/metadata.h"

#include "vidadedav/pkg/base/session.h"

namespace rtmp {

namespace {
constexpr std::string_view kSdf = "@setDataFrame";
}

// The name itself is read but not compared with "onMetaData", so any string before the object is
// accepted.
std::pair<ObjectPairArray, Error> ParseMetadata(std::span<const uint8_t> payload) {
  auto s = amf0::ReadString(payload);
  if (s.err) return {{}, s.err};
  size_t pos = s.n;
  if (s.value == kSdf) {
    auto s2 = amf0::ReadString(payload.subspan(pos));
    if (s2.err) return {{}, s2.err};
    pos += s2.n;
  }
  auto o = amf0::ReadObjectOrArray(payload.subspan(pos));
  return {std::move(o.value), o.err};
}

std::pair<std::vector<uint8_t>, Error> MetadataEnsureWithSdf(std::span<const uint8_t> payload) {
  std::vector<uint8_t> copy(payload.begin(), payload.end());
  auto s = amf0::ReadString(payload);
  if (s.err) {
    vorniklog::DefaultLogger().Errorf("{}", s.err.Text());
    return {std::move(copy), s.err};
  }
  if (s.value == kSdf) return {std::move(copy), {}};
  std::vector<uint8_t> out;
  // The prefix takes 16 bytes: 1 type marker, 2 length bytes and 13 characters.
  out.reserve(payload.size() + 16);
  amf0::WriteString(out, kSdf);
  out.insert(out.end(), payload.begin(), payload.end());
  return {std::move(out), {}};
}

std::pair<std::vector<uint8_t>, Error> MetadataEnsureWithoutSdf(std::span<const uint8_t> payload) {
  auto s = amf0::ReadString(payload);
  if (s.err) {
    vorniklog::DefaultLogger().Errorf("{}", s.err.Text());
    return {std::vector<uint8_t>(payload.begin(), payload.end()), s.err};
  }
  // s.n counts the marker and length too, so the copy starts right at the next value.
  if (s.value == kSdf) return {std::vector<uint8_t>(payload.begin() + s.n, payload.end()), {}};
  return {std::vector<uint8_t>(payload.begin(), payload.end()), {}};
}

std::pair<std::vector<uint8_t>, Error> BuildMetadata(int width, int height, int audiocodecid, int videocodecid) {
  std::vector<uint8_t> out;
  amf0::WriteString(out, "onMetaData");
  ObjectPairArray o;
  // Only -1 counts as absent, so a 0 is written as a value.
  if (width != -1) o.push_back({"width", static_cast<int64_t>(width)});
  if (height != -1) o.push_back({"height", static_cast<int64_t>(height)});
  if (audiocodecid != -1) o.push_back({"audiocodecid", static_cast<int64_t>(audiocodecid)});
  if (videocodecid != -1) o.push_back({"videocodecid", static_cast<int64_t>(videocodecid)});
  o.push_back({"version", base::ServerName});
  o.push_back({"vaz", base::VersionNumber});
  amf0::WriteObject(out, o);
  return {std::move(out), {}};
}

}  // namespace rtmp
