# Recording to /dev/shm while the simulated camera streams.
quorvix_add_sim_bench(bench_recording SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_recording.cpp)
