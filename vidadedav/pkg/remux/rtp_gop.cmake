# The RTP GOP cache of RTSP players.
target_sources(vid_remux PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/rtp_gop_cache.cc)
ombrino_test(vid_remux_rtp_gop_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtp_gop_cache_test.cc DEPS vid_remux)
