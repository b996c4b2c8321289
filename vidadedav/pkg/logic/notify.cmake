# Event notifications: the handler interface, the manager's one-worker dispatch and the
# HTTP poster with its delivery workers.
ombrino_library(vid_logic_notify
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify.cc ${CMAKE_CURRENT_LIST_DIR}/notify_http.cc
  DEPS vid_logic_config vid_base vid_base_http vid_taskpool)
ombrino_test(vid_logic_notify_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_test.cc
  DEPS vid_logic_notify http dep::json)
