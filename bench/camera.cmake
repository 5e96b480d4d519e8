# The streaming camera over the simulated camera's USB stream; needs the
# simulated camera, which is built with the tests.
if(TARGET quorvix_usb_sim AND TARGET quorvix_test_support)
  quorvix_add_bench(bench_camera SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_camera.cpp LIBS quorvix_usb_sim)
  target_include_directories(bench_camera PRIVATE ${PROJECT_SOURCE_DIR})
  # Loads the simulated camera as its libusb-1.0.so.0 without a library path.
  set_target_properties(bench_camera PROPERTIES BUILD_RPATH ${QUORVIX_SIM_DIR})
  add_dependencies(bench_camera quorvix_usb_sim)
endif()
