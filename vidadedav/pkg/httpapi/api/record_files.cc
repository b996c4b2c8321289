#include "vidadedav/pkg/httpapi/api/record_files.h"

#include "lib/recording/cloud/index.h"

namespace api {

std::expected<std::string, std::string> GetRecordByMonth(const std::string& device, const std::string& channel,
                                                         const std::string& storage, const std::string& unused,
                                                         const std::string& yyyymm) {
  return cloud::File{device, channel, storage, unused}.GetRecordByMonth(yyyymm);
}

std::expected<std::vector<std::string>, std::string> GetTsListByDay(const std::string& device,
                                                                    const std::string& channel,
                                                                    const std::string& storage,
                                                                    const std::string& unused, int64_t start_ms,
                                                                    int64_t end_ms) {
  return cloud::File{device, channel, storage, unused}.GetTsListByDay(start_ms, end_ms);
}

}  // namespace api
