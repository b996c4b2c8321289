# Event notifications: the handler interface, the manager's one-worker dispatch and the
# HTTP poster with its delivery workers.
ombrino_library(vid_logic_notify
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify.cc
  DEPS vid_base vid_taskpool)
