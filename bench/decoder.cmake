# Decode-only throughput of the EVT 3.0 decoder on generated mixes held in memory,
# on the library's decoder and on the same source built as references: the
# portable loop alone, and the library's code forced onto each path (each takes
# the widest at or below it that the processor has), the AVX2 one also with the
# per-buffer switch to the portable loop.
set(variants "Portable QUORVIX_NO_AVX2" "NoWide QUORVIX_DECODER_PATH=0" "Avx2 QUORVIX_DECODER_PATH=1"
             "Avx2Sparse QUORVIX_DECODER_PATH=1 QUORVIX_DECODER_SPARSE_PORTABLE"
             "Avx512 QUORVIX_DECODER_PATH=2" "Vbmi2 QUORVIX_DECODER_PATH=3")
set(objects "")
foreach(variant IN LISTS variants)
  separate_arguments(variant)
  list(GET variant 0 suffix)
  list(SUBLIST variant 1 -1 option)
  add_library(bench_decoder_${suffix} OBJECT ${CMAKE_CURRENT_LIST_DIR}/decoder_variant.cpp
                                             ${PROJECT_SOURCE_DIR}/src/hal/data_stream/evt3_decoder.cpp
                                             ${PROJECT_SOURCE_DIR}/src/hal/data_stream/evt3_path_choice.cpp)
  target_compile_definitions(bench_decoder_${suffix} PRIVATE ${option} EVT3Decoder=EVT3Decoder${suffix}
                                                     Evt3PathChoice=Evt3PathChoice${suffix}
                                                     makeEvt3DecoderVariant=makeEvt3Decoder${suffix})
  target_include_directories(bench_decoder_${suffix} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_decoder_${suffix} PRIVATE quorvix_driver)
  list(APPEND objects $<TARGET_OBJECTS:bench_decoder_${suffix}>)
endforeach()
quorvix_add_bench(bench_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_decoder.cpp ${objects})
