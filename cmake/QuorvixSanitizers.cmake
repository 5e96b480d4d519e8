# One sanitizer set per build tree, applied to every target (library, tests,
# simulated camera) so that instrumented and plain code never mix.
if(QUORVIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVIX_SANITIZE must be empty, 'address' or 'thread', not '${QUORVIX_SANITIZE}'")
endif()
