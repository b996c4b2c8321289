# RTMP to fMP4, DASH and RTSP converters.
target_sources(vid_remux PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/fmp4_start_phase.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtmp2fmp4_remuxer.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/rtmp2dash_remuxer.cc)
target_link_libraries(vid_remux PUBLIC vid_fmp4)
ombrino_test(vid_remux_fmp4_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtmp2fmp4_remuxer_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/rtmp2dash_remuxer_test.cc
  DEPS vid_remux vid_httpflv)
target_sources(vid_remux PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/rtmp2rtsp_remuxer.cc)
target_link_libraries(vid_remux PUBLIC vid_rtprtcp vid_sdp vid_rtmp)
ombrino_test(vid_remux_rtsp_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtmp2rtsp_remuxer_test.cc DEPS vid_remux vid_httpflv)
