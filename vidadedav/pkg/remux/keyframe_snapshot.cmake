# The still picture of a key frame that the stream group hands to the snapshot cache.
target_sources(vid_remux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/keyframe_snapshot.cc)
ombrino_test(vid_remux_keyframe_snapshot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyframe_snapshot_test.cc DEPS vid_remux)
