// The record routes' view of the recording folders, through the recording library's segment
// index: <storage>/<device>/<channel>/<YYYYMMDD>/<start ms>-<duration ms>.<ext>.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace api {

// One character per day of the month yyyymm: "1" when that day's folder holds a segment.
std::expected<std::string, std::string> GetRecordByMonth(const std::string& device, const std::string& channel,
                                                         const std::string& storage, const std::string& unused,
                                                         const std::string& yyyymm);

// Segments of [start_ms, end_ms] (and the one running at the start) as paths relative to
// storage: device/channel/day/file. A reversed or over-long range is refused.
std::expected<std::vector<std::string>, std::string> GetTsListByDay(const std::string& device,
                                                                    const std::string& channel,
                                                                    const std::string& storage,
                                                                    const std::string& unused, int64_t start_ms,
                                                                    int64_t end_ms);

}  // namespace api
