# Decides which of the tests (with the simulated camera), the benchmarks and the
# examples are built. A user's plain configure must build the library without
# the test tools, so each is built when BUILD_TESTING and its own option ask and
# its tools are found; what is left out is said in one status line, with how to
# get it. Sets QUORVIX_WITH_TESTS, QUORVIX_WITH_BENCH and QUORVIX_WITH_EXAMPLES.
option(QUORVIX_BUILD_TESTS "Build the tests and the simulated camera (with BUILD_TESTING)" ON)
option(QUORVIX_BUILD_BENCH "Build the benchmarks (with BUILD_TESTING and the tests)" ON)
option(QUORVIX_BUILD_EXAMPLES "Build the examples (with BUILD_TESTING)" ON)

set(QUORVIX_WITH_TESTS OFF)
set(QUORVIX_WITH_BENCH OFF)
set(QUORVIX_WITH_EXAMPLES OFF)
if(NOT BUILD_TESTING)
  message(STATUS "Tests, simulated camera, benchmarks and examples not built: BUILD_TESTING is OFF "
                 "(-DBUILD_TESTING=ON builds them)")
  return()
endif()

set(_quorvix_left_out "")
if(NOT QUORVIX_BUILD_TESTS)
  list(APPEND _quorvix_left_out "tests and simulated camera (-DQUORVIX_BUILD_TESTS=ON)")
else()
  find_package(GTest QUIET)
  if(GTest_FOUND AND TARGET GTest::gmock)
    set(QUORVIX_WITH_TESTS ON)
  else()
    list(APPEND _quorvix_left_out
      "tests and simulated camera (need GoogleTest and GoogleMock: apt-get install libgtest-dev libgmock-dev)")
  endif()
endif()

if(NOT QUORVIX_BUILD_BENCH)
  list(APPEND _quorvix_left_out "benchmarks (-DQUORVIX_BUILD_BENCH=ON)")
else()
  find_package(benchmark QUIET)
  # They stream from the simulated camera and share the tests' helpers.
  set(_quorvix_bench_needs "")
  if(NOT QUORVIX_WITH_TESTS)
    list(APPEND _quorvix_bench_needs "the tests")
  endif()
  if(NOT benchmark_FOUND)
    list(APPEND _quorvix_bench_needs "Google Benchmark: apt-get install libbenchmark-dev")
  endif()
  if(_quorvix_bench_needs)
    list(JOIN _quorvix_bench_needs " and " _quorvix_bench_needs)
    list(APPEND _quorvix_left_out "benchmarks (need ${_quorvix_bench_needs})")
  else()
    set(QUORVIX_WITH_BENCH ON)
  endif()
endif()

if(QUORVIX_BUILD_EXAMPLES)
  set(QUORVIX_WITH_EXAMPLES ON)
else()
  list(APPEND _quorvix_left_out "examples (-DQUORVIX_BUILD_EXAMPLES=ON)")
endif()

if(_quorvix_left_out)
  list(JOIN _quorvix_left_out "; " _quorvix_left_out)
  message(STATUS "Not built: ${_quorvix_left_out}, then configure again.")
endif()
