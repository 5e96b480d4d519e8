# Long runs of the camera on the simulated bus (bench/long_*.sh), outside CI.
if(TARGET quorvix_usb_sim)
  quorvix_add_bench(long_runs SOURCES ${CMAKE_CURRENT_LIST_DIR}/long_runs.cpp LIBS quorvix_usb_sim)
  # Loads the simulated camera as its libusb-1.0.so.0 without a library path.
  set_target_properties(long_runs PROPERTIES BUILD_RPATH ${QUORVIX_SIM_DIR})
  add_dependencies(long_runs quorvix_usb_sim)
endif()
