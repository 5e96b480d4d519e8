# Streaming from the simulated camera through the real source and pipeline;
# needs the simulated camera, which is built with the tests.
if(TARGET quorvix_usb_sim)
  quorvix_add_bench(bench_usb_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_usb_stream.cpp LIBS quorvix_usb_sim)
  # Loads the simulated camera as its libusb-1.0.so.0 without a library path.
  set_target_properties(bench_usb_stream PROPERTIES BUILD_RPATH ${QUORVIX_SIM_DIR})
  add_dependencies(bench_usb_stream quorvix_usb_sim)
endif()
