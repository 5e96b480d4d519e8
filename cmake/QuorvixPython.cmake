# Decides whether the Python module quorvix_core is built, and finds what it
# needs: CPython 3.12 with its headers and pybind11 3.x for that interpreter.
# A C++ user's plain configure must not fail for want of either, so AUTO (the
# default) builds the module only when both are found; ON makes their absence
# an error (pip install asks for it so); OFF leaves the module out.
# Sets QUORVIX_PYTHON_MODULE (ON or OFF) for the rest of the tree.
set(QUORVIX_BUILD_PYTHON AUTO CACHE STRING
  "Build the Python module: AUTO (when CPython 3.12 and pybind11 3.x are found), ON or OFF")
set_property(CACHE QUORVIX_BUILD_PYTHON PROPERTY STRINGS AUTO ON OFF)

set(QUORVIX_PYTHON_MODULE OFF)
if(QUORVIX_BUILD_PYTHON STREQUAL "AUTO")
  set(_quorvix_python_required OFF)
elseif(QUORVIX_BUILD_PYTHON)
  set(_quorvix_python_required ON)
else()
  return()
endif()
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/python/CMakeLists.txt)
  return()
endif()

# The default python3 is often another version, and pyenv's python3.12 shim
# refuses while another version is global: look in pyenv's versions first, as
# scripts/common.sh does, and take the newest 3.12 there.
if(NOT Python_EXECUTABLE)
  execute_process(COMMAND pyenv root OUTPUT_VARIABLE _quorvix_pyenv_root OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _quorvix_pyenv_rc)
  if(NOT _quorvix_pyenv_rc EQUAL 0 OR NOT _quorvix_pyenv_root)
    set(_quorvix_pyenv_root "$ENV{PYENV_ROOT}")
    if(NOT _quorvix_pyenv_root)
      set(_quorvix_pyenv_root "$ENV{HOME}/.pyenv")
    endif()
  endif()
  file(GLOB _quorvix_pyenv_pythons "${_quorvix_pyenv_root}/versions/3.12.*/bin/python3.12")
  if(_quorvix_pyenv_pythons)
    list(SORT _quorvix_pyenv_pythons COMPARE NATURAL ORDER DESCENDING)
    list(GET _quorvix_pyenv_pythons 0 _quorvix_pyenv_python)
    set(Python_EXECUTABLE ${_quorvix_pyenv_python} CACHE FILEPATH "CPython 3.12 that quorvix_core is built for")
  endif()
endif()

set(_quorvix_python_missing "")
find_package(Python 3.12 EXACT QUIET COMPONENTS Interpreter Development.Module)
if(NOT Python_FOUND)
  string(CONCAT _quorvix_python_missing "quorvix_core needs CPython 3.12 with its headers: pass "
    "-DPython_EXECUTABLE=/path/to/python3.12 (pyenv: $(pyenv root)/versions/3.12.*/bin/python3.12)")
else()
  # pybind11 3.x comes from pip for that interpreter (under pip install it is a
  # build requirement and already on CMAKE_PREFIX_PATH).
  if(NOT pybind11_DIR)
    execute_process(COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
      OUTPUT_VARIABLE _quorvix_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
      RESULT_VARIABLE _quorvix_pybind11_rc)
    if(_quorvix_pybind11_rc EQUAL 0)
      set(pybind11_DIR ${_quorvix_pybind11_dir} CACHE PATH "pybind11 CMake package of ${Python_EXECUTABLE}" FORCE)
    endif()
  endif()
  find_package(pybind11 3.0 CONFIG QUIET)
  if(NOT pybind11_FOUND)
    set(_quorvix_python_missing
      "quorvix_core needs pybind11 3.x for ${Python_EXECUTABLE}: ${Python_EXECUTABLE} -m pip install 'pybind11>=3.0'")
  endif()
endif()

if(_quorvix_python_missing STREQUAL "")
  set(QUORVIX_PYTHON_MODULE ON)
  message(STATUS "quorvix_core: built for ${Python_EXECUTABLE}")
elseif(_quorvix_python_required)
  message(FATAL_ERROR "${_quorvix_python_missing}, or -DQUORVIX_BUILD_PYTHON=OFF to build without it.")
else()
  message(STATUS "Python module not built: ${_quorvix_python_missing}, then configure again.")
endif()
