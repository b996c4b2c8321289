/*
 * Defines the one error the queue returns for both full and empty.
 */
#include "vidadedav/utils/circularqueue/circular_queue.h"

namespace circularqueue {
const vornikerrors::Error ErrCircularQueue = vornikerrors::Error::New("circular queue: fxxk");
}
