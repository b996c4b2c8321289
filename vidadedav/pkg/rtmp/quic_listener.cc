#include "vidadedav/pkg/rtmp/quic_listener.h"

namespace rtmp {

class QuicCredentials {};

std::pair<std::shared_ptr<QuicCredentials>, Error> LoadQuicCredentials(const std::string&, const std::string&) {
  return {nullptr, Error::New("rtmp over quic not available in this build")};
}

std::pair<std::shared_ptr<QuicListener>, Error> QuicListener::Listen(boost::asio::any_io_executor,
                                                                     const boost::asio::ip::udp::endpoint&,
                                                                     std::shared_ptr<QuicCredentials>) {
  return {nullptr, Error::New("rtmp over quic not available in this build")};
}

}  // namespace rtmp
