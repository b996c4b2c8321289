# The stream server's configuration: the record, vaz.toml (in-process), JSON (standalone) and
# the storage settings of release.vaz.toml.
ombrino_library(vid_logic_config
  SOURCES config.cc
  DEPS vid_storage vid_vorniklog vid_vornikerrors fn)
