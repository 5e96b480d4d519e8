# The sensor tools' register traffic over the simulated camera's control link.
quorvix_add_sim_bench(bench_tools SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tools.cpp)
