// FLV tags as the stream server handles them: packing one tag from a message, reading tags
// from a byte stream (push parser with a body bound), the tag predicates, and the FLV file
// header and file writer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/whole_file.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace httpflv {

using vornikerrors::Error;

inline constexpr size_t kTagHeaderSize = 11;
inline constexpr size_t kPrevTagSizeFieldSize = 4;
inline constexpr uint8_t TagTypeAudio = 8;
inline constexpr uint8_t TagTypeVideo = 9;
inline constexpr uint8_t TagTypeMetadata = 18;

extern const uint8_t FlvHeader[13];
extern const Error ErrFileNotExist;  // "vaz: file not exist"
extern const Error ErrTagTooLarge;   // "vaz.httpflv: tag too large"
extern const Error ErrNotFlv;        // "vaz.httpflv: not flv"

struct TagHeader {
  uint8_t Type = 0;
  uint32_t DataSize = 0;
  uint32_t Timestamp = 0;
  uint32_t StreamId = 0;
};

struct Tag {
  TagHeader Header;
  std::vector<uint8_t> Raw;  // header, body and previous tag size

  std::span<const uint8_t> Payload() const;
  void ModTagTimestamp(uint32_t ts);
  bool IsMetadata() const { return Header.Type == TagTypeMetadata; }
  bool IsAvc() const;
  bool IsHevc() const;
  bool IsAvcKeySeqHeader() const;
  bool IsHevcKeySeqHeader() const;
  bool IsVideoKeySeqHeader() const { return IsAvcKeySeqHeader() || IsHevcKeySeqHeader(); }
  bool IsAvcKeyNalu() const;
  bool IsHevcKeyNalu() const;
  bool IsVideoKeyNalu() const { return IsAvcKeyNalu() || IsHevcKeyNalu(); }
  bool IsAacSeqHeader() const;
};

// A new buffer of body length + 15 bytes.
std::vector<uint8_t> PackHttpflvTag(uint8_t t, uint32_t timestamp, std::span<const uint8_t> in);
// The header fields of 11 tag-header bytes.
TagHeader ParseTagHeader(std::span<const uint8_t> h);

// Reads the FLV stream (optionally after the 13-byte file header) and hands each whole tag to
// the callback. A tag body above maxDataSize fails before anything is allocated for it.
class TagReader {
 public:
  explicit TagReader(bool expectFileHeader, uint32_t maxDataSize = 16u << 20)
      : needFileHeader_(expectFileHeader), maxDataSize_(maxDataSize) {}
  Error Feed(std::span<const uint8_t> b, const std::function<Error(Tag&)>& onTag);

 private:
  bool needFileHeader_;
  uint32_t maxDataSize_;
  size_t fileHeaderHave_ = 0;
  uint8_t hdr_[kTagHeaderSize] = {};
  size_t hdrHave_ = 0;
  Tag cur_;
  size_t rawHave_ = 0;
  bool inBody_ = false;
};

class FlvFileWriter {
 public:
  FlvFileWriter() = default;
  ~FlvFileWriter();
  FlvFileWriter(const FlvFileWriter&) = delete;
  FlvFileWriter& operator=(const FlvFileWriter&) = delete;

  Error Open(const std::string& filename);
  Error WriteFlvHeader();
  Error WriteTag(const Tag& tag) { return WriteRaw(tag.Raw); }
  // A write that fails part way is cut off again: the file keeps whole tags only.
  Error WriteRaw(std::span<const uint8_t> b);
  Error Dispose();
  std::string Name() const { return file_.IsOpen() ? file_.Name() : std::string(); }

 private:
  base::WholeUnitFile file_;
};

}  // namespace httpflv
