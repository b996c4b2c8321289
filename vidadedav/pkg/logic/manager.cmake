# The server manager: listeners, HTTP engines, the group map, session routing with stream
# authentication, HTTP-FLV and WebSocket-FLV serving.
ombrino_library(vid_logic
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_manager.cc ${CMAKE_CURRENT_LIST_DIR}/server_manager_auth.cc
    ${CMAKE_CURRENT_LIST_DIR}/allocator_trim.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_manager_routing.cc ${CMAKE_CURRENT_LIST_DIR}/server_manager_middleware.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_serve.cc ${CMAKE_CURRENT_LIST_DIR}/http_serve_segments.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_serve_segments_routing.cc ${CMAKE_CURRENT_LIST_DIR}/server_manager_cleanup.cc ${CMAKE_CURRENT_LIST_DIR}/server_manager_ctrl.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_manager_debug.cc ${CMAKE_CURRENT_LIST_DIR}/server_manager_srt.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_manager_rtc.cc ${CMAKE_CURRENT_LIST_DIR}/server_manager_gb.cc
  DEPS vid_gb28181_sip vid_logic_config vid_logic_group vid_logic_notify vid_httpapi_api vid_rtmp_server vid_rtsp vid_httpflv_session vid_httpts vid_httpfmp4 vid_base_http
    vid_hls vid_dash vid_srt vid_rtc vid_defertaskthread
    vid_httpapi_dataview vid_httpapi_player vid_httpapi_statsview
    vid_base_httpsrv vid_bininfo vid_base vid_vornikmd5 vid_vorniklog vid_vornikerrors conf http profiler asio dep::crypto dep::fmt
    Threads::Threads)
ombrino_test(vid_logic_allocator_trim_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocator_trim_test.cc
  DEPS vid_logic)
ombrino_test(vid_logic_auth_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_manager_auth_test.cc
  DEPS vid_logic)
ombrino_test(vid_logic_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_manager_test.cc
  DEPS vid_logic TIMEOUT 600)
if(TARGET vid_logic_manager_test)
  target_compile_definitions(vid_logic_manager_test PRIVATE OMBRINO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
ombrino_test(vid_logic_ctrl_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_manager_ctrl_test.cc
  DEPS vid_logic vid_mpegps jsonx dep::json TIMEOUT 300)
if(TARGET vid_logic_ctrl_test)
  add_dependencies(vid_logic_ctrl_test ps_rtp_sender)
  target_compile_definitions(vid_logic_ctrl_test PRIVATE OMBRINO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PS_RTP_SENDER="$<TARGET_FILE:ps_rtp_sender>")
endif()
ombrino_test(vid_logic_segments_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_serve_segments_test.cc
  DEPS vid_logic TIMEOUT 300)
if(TARGET vid_logic_segments_test)
  target_compile_definitions(vid_logic_segments_test PRIVATE OMBRINO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
ombrino_test(vid_logic_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_manager_memory_test.cc
  DEPS vid_logic vid_avc TIMEOUT 300)
if(TARGET vid_logic_memory_test)
  target_compile_definitions(vid_logic_memory_test PRIVATE OMBRINO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
ombrino_test(vid_logic_gb_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_manager_gb_test.cc
  DEPS vid_logic vid_mpegps TIMEOUT 300
  LABELS e2e)
if(TARGET vid_logic_gb_test)
  add_dependencies(vid_logic_gb_test ps_rtp_sender)
  target_compile_definitions(vid_logic_gb_test PRIVATE OMBRINO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PS_RTP_SENDER="$<TARGET_FILE:ps_rtp_sender>")
endif()
ombrino_test(vid_logic_listen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_manager_listen_test.cc
  DEPS vid_logic TIMEOUT 300)
if(TARGET vid_logic_listen_test)
  target_compile_definitions(vid_logic_listen_test PRIVATE OMBRINO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
