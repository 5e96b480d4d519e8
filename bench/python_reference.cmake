# The C++ side of bench_python.py: the same paths as the Python module's, run
# in the same session so that the Python figures are ratios to these.
if(TARGET quorvix_usb_sim)
  quorvix_add_bench(bench_python_reference SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_python_reference.cpp
    LIBS quorvix_usb_sim)
  set_target_properties(bench_python_reference PROPERTIES BUILD_RPATH ${QUORVIX_SIM_DIR})
  add_dependencies(bench_python_reference quorvix_usb_sim)
endif()
