# The file reader on a generated recording in /dev/shm: index build and load,
# seeks, reads and export, each against a reference measured in the same run.
quorvix_add_bench(bench_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_reader.cpp)
