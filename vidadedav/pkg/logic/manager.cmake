# The server manager: listeners, HTTP engines, the group map, session routing with stream
# authentication, HTTP-FLV and WebSocket-FLV serving.
ombrino_library(vid_logic
  SOURCES server_manager.cc server_manager_auth.cc
  DEPS vid_base vid_vornikmd5 vid_vorniklog vid_vornikerrors http dep::fmt Threads::Threads)
