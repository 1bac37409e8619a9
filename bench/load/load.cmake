# The load program, one source per part; built by bench/ on Linux and alone
# on Windows (plain C++ and CLI11, no Google Benchmark).
add_executable(mproxy_load
  ${CMAKE_SOURCE_DIR}/bench/load/main.cc
  ${CMAKE_SOURCE_DIR}/bench/load/idle.cc
  ${CMAKE_SOURCE_DIR}/bench/load/local.cc
  ${CMAKE_SOURCE_DIR}/bench/load/memory.cc
  ${CMAKE_SOURCE_DIR}/bench/load/remote.cc
  ${CMAKE_SOURCE_DIR}/bench/alloc_count.cc
  ${CMAKE_SOURCE_DIR}/tests/support/os_test_platform.cc)
target_link_libraries(mproxy_load PRIVATE mproxy_core plexa_reference mproxy_header_libs test_process)
