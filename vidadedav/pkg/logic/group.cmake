# The stream group: one stream's input, players, GOP cache, remuxers and tick; and the
# in-process publisher.
ombrino_library(vid_logic_group
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/group.cc ${CMAKE_CURRENT_LIST_DIR}/group_fanout.cc
          ${CMAKE_CURRENT_LIST_DIR}/group_rtp.cc ${CMAKE_CURRENT_LIST_DIR}/group_au_joiner.cc ${CMAKE_CURRENT_LIST_DIR}/group_ps.cc
          ${CMAKE_CURRENT_LIST_DIR}/group_sub_writer.cc ${CMAKE_CURRENT_LIST_DIR}/group_sub_drain.cc
          ${CMAKE_CURRENT_LIST_DIR}/group_catchup_forms.cc
          ${CMAKE_CURRENT_LIST_DIR}/customize_pubsession.cc ${CMAKE_CURRENT_LIST_DIR}/group_stat.cc
          ${CMAKE_CURRENT_LIST_DIR}/group_record_plan.cc ${CMAKE_CURRENT_LIST_DIR}/group_outputs.cc
          ${CMAKE_CURRENT_LIST_DIR}/group_relay_pull.cc ${CMAKE_CURRENT_LIST_DIR}/group_relay_push.cc
  DEPS vid_logic_config vid_base vid_base_http vid_remux vid_srt vid_rtmp_session vid_httpflv_session vid_httpts vid_httpfmp4
       vid_gb28181_mediaserver vid_rtprtcp vid_sdp vid_avc vid_hevc vid_av1 vid_aac vid_mock vid_vorniklog
       vid_vornikerrors jsonx asio vid_relaypush vid_hls vid_hlspull system vid_dash vid_rtsp)
ombrino_test(vid_logic_group_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_test.cc DEPS vid_logic_group)
ombrino_test(vid_logic_catchup_forms_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_catchup_forms_test.cc DEPS vid_logic_group)
# Real peers: ffmpeg makes the input; ffprobe and ffmpeg read the live outputs and recordings.
ombrino_test(vid_logic_group_outputs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_outputs_test.cc
             DEPS vid_logic_group vid_hls vid_dash TIMEOUT 300)
# Key-frame intervals of 1 to 10 s against fragment lengths of 1 to 5 s, read by ffprobe/ffmpeg.
ombrino_test(vid_logic_group_segments_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_segments_test.cc
             DEPS vid_logic_group vid_hls vid_dash TIMEOUT 600)
ombrino_test(vid_logic_group_record_plan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_record_plan_test.cc
             DEPS vid_logic_group TIMEOUT 300)
ombrino_test(vid_logic_group_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_peer_test.cc DEPS vid_logic_group vid_rtmp_server
             TIMEOUT 240)
# Real peers: ffmpeg as relay origin and push target, ffprobe as player.
ombrino_test(vid_logic_group_relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_relay_test.cc
             DEPS vid_logic_group vid_rtmp_server TIMEOUT 300)
# Players' writers over loopback sockets on four loops: joins, leaves, kicks, slow readers.
ombrino_test(vid_logic_sub_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_sub_writer_test.cc DEPS vid_logic_group
             TIMEOUT 120)
