# What the simulated camera costs in CPU while a camera streams from it.
quorvix_add_sim_bench(bench_sim_cost SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sim_cost.cpp)
