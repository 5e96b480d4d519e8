# Decode-only throughput of the EVT 3.0 decoder on generated mixes held in memory.
quorvix_add_bench(bench_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_decoder.cpp)
