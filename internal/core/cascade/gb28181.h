// How the application's cascade records reach the GB28181 library's side toward superior
// platforms. The records themselves are the library's; the GB28181 bridge provides this.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace cascade {

// The library's records (lib/gbsdk/pkg/cascade).
class Cascade;        // a superior platform
struct ShareChannel;  // a channel shared with one

using Error = std::string;
using Result = std::expected<void, Error>;

class GB28181Cascade {
 public:
  virtual ~GB28181Cascade() = default;
  virtual Result AddChannelWithCascade(const std::string& platform, ShareChannel channel) = 0;
  virtual void DelCascade(const std::string& platform) = 0;
  virtual Result DelChannelWithCascade(const std::string& platform, const std::string& channel) = 0;
  virtual Result EditCustomIDWithCascade(const std::string& platform, const std::string& channel,
                                         const std::string& customID) = 0;
  virtual std::vector<std::shared_ptr<Cascade>> GetCascades() = 0;
  virtual std::expected<std::shared_ptr<Cascade>, Error> NewCascade(std::shared_ptr<Cascade> c) = 0;
  virtual Result PushChannelsWithCascade(const std::string& platform) = 0;
  virtual Result SetChannelWithCascade(const std::string& platform, std::vector<std::shared_ptr<ShareChannel>> list,
                                       bool all) = 0;
};

}  // namespace cascade
