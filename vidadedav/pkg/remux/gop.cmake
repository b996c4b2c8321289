# GOP cache, the lazy chunked and FLV forms of a broadcast message, and the dummy audio filter.
target_sources(vid_remux PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gop_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/lazy_rtmp_msg.cc
  ${CMAKE_CURRENT_LIST_DIR}/dummy_audio_filter.cc)
target_link_libraries(vid_remux PUBLIC vid_rtmp vid_httpflv)
ombrino_test(vid_remux_gop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gop_cache_test.cc DEPS vid_remux)
