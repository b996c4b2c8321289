// The forms in which RTP packets leave for players, made once per packet and shared by every
// player, and the gathered send of a player's queued datagrams.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>

#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/logic/group_sub_writer.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtsp {

// The packet as an interleaved frame on channel, or its bytes alone when channel < 0 (the
// writer of an RTSP-over-WebSocket player frames each one). The fan-out hands every player
// the same packet in turn on one thread: the first player of each form makes it, the others
// share it.
connection::Block SharedRtpForm(const base::SharedBytes& raw, int channel);

// Sends each item's bytes as one datagram to `to`, many per system call; a datagram the kernel
// refuses is dropped (UDP keeps no state). Answers the bytes sent.
size_t SendDatagrams(int fd, const sockaddr* to, socklen_t toLen, std::span<const logic::SubItem> items);

}  // namespace rtsp
