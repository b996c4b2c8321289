// The timer loop's executor, for code that arms its own Asio timers on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "lib/pkg/conc/executor.h"

namespace conc {

boost::asio::any_io_executor TimerExecutor();

}  // namespace conc
