# The streaming camera over the simulated camera's USB stream.
quorvix_add_sim_bench(bench_camera SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_camera.cpp)
