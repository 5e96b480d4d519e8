# Decode-only throughput of the EVT 3.0 decoder on generated mixes held in memory,
# on the library's decoder and on the same source with only its portable loop.
add_library(bench_decoder_portable OBJECT ${CMAKE_CURRENT_LIST_DIR}/decoder_portable.cpp
                                          ${PROJECT_SOURCE_DIR}/src/hal/data_stream/evt3_decoder.cpp)
target_compile_definitions(bench_decoder_portable PRIVATE QUORVIX_NO_AVX512 EVT3Decoder=EVT3DecoderPortable)
target_include_directories(bench_decoder_portable PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_decoder_portable PRIVATE quorvix_driver)
quorvix_add_bench(bench_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_decoder.cpp
                                        $<TARGET_OBJECTS:bench_decoder_portable>)
