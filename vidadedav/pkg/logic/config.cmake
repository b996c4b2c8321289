# The stream server's configuration: the record, vaz.toml (in-process), JSON (standalone) and
# the storage settings of release.vaz.toml.
ombrino_library(vid_logic_config
  SOURCES config.cc config_toml.cc config_json.cc config_release.cc config_text.cc
  DEPS vid_storage vid_vorniklog vid_vornikjson vid_vornikerrors vid_bininfo system conf jsonx fn dep::toml dep::fmt)

ombrino_test(vid_logic_config_test
  SOURCES config_test.cc config_json_test.cc
  DEPS vid_logic_config dep::toml)
if(TARGET vid_logic_config_test)
  target_compile_definitions(vid_logic_config_test PRIVATE
    OMBRINO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OMBRINO_BINARY_DIR="${CMAKE_BINARY_DIR}")
endif()

# The shipped vaz.toml beside the executable (build/bin/configs), refreshed when it changes.
set(_vaz_toml_src ${PROJECT_SOURCE_DIR}/configs/vaz.toml)
set(_vaz_toml_dst ${CMAKE_BINARY_DIR}/bin/configs/vaz.toml)
add_custom_command(OUTPUT ${_vaz_toml_dst}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/configs
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_vaz_toml_src} ${_vaz_toml_dst}
  DEPENDS ${_vaz_toml_src}
  COMMENT "Copying configs/vaz.toml")
add_custom_target(vid_logic_vaz_toml ALL DEPENDS ${_vaz_toml_dst})
if(TARGET vid_logic_config_test)
  add_dependencies(vid_logic_config_test vid_logic_vaz_toml)
endif()
