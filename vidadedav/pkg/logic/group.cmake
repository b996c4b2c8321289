# The stream group: one stream's input, players, GOP cache, remuxers and tick; and the
# in-process publisher.
ombrino_library(vid_logic_group
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/group.cc ${CMAKE_CURRENT_LIST_DIR}/customize_pubsession.cc
  DEPS vid_base vid_remux vid_mock vid_vorniklog vid_vornikerrors)
