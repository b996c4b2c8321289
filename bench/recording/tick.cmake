# One live-check pass of the recording-plan tick over many bindings, callbacks on the pool.
ombrino_bench(record_tick_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tick_bench.cc DEPS record)
