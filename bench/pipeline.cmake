# The whole streaming path: in-memory source, pipeline thread, decoder, event callback.
quorvix_add_bench(bench_pipeline SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_pipeline.cpp)
