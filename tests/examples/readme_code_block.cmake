# Writes the first indented code block under a heading of README.md, as it
# stands, to a file, so that a test builds or runs what a reader copies.
#   cmake -DREADME=<README.md> -DHEADING=<heading line> -DOUT=<file> -P readme_code_block.cmake
file(READ "${README}" _text)
string(FIND "${_text}" "\n${HEADING}\n" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${README} has no heading '${HEADING}'")
endif()
string(LENGTH "\n${HEADING}\n" _skip)
math(EXPR _at "${_at} + ${_skip}")
string(SUBSTRING "${_text}" ${_at} -1 _section)
string(FIND "${_section}" "\n#" _end)
if(NOT _end EQUAL -1)
  string(SUBSTRING "${_section}" 0 ${_end} _section)
endif()
# The block: indented lines, and the blank lines between them.
string(REGEX MATCH "\n    [^\n]*(\n(    [^\n]*)?)*" _block "\n${_section}")
if(_block STREQUAL "")
  message(FATAL_ERROR "no code block under '${HEADING}' in ${README}")
endif()
string(REGEX REPLACE "\n    " "\n" _block "${_block}")
string(REGEX REPLACE "^\n" "" _block "${_block}")
string(REGEX REPLACE "\n+$" "\n" _block "${_block}")
# Rewritten only when it changed, so that an edit elsewhere in the file rebuilds nothing.
file(WRITE "${OUT}.tmp" "${_block}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
