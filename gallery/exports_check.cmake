# The gallery library's dynamic symbol table must define exactly the
# functions that velquist_gallery.h declares. Run as
# cmake -DLIBRARY=path -DHEADER=velquist_gallery.h -P this file.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/exported_names.cmake)
# Every VELQUIST_GALLERY_API function of the header.
file(READ ${HEADER} header)
string(REGEX MATCHALL "VELQUIST_GALLERY_API [^(]*[ *](Velquist_[A-Za-z_]+)\\(" declared "${header}")
set(expected "")
foreach(d IN LISTS declared)
  string(REGEX REPLACE ".*[ *](Velquist_[A-Za-z_]+)\\($" "\\1" name "${d}")
  list(APPEND expected ${name})
endforeach()
list(SORT expected)
list(LENGTH expected declared_count)
if(declared_count LESS 19)
  message(FATAL_ERROR "read only ${declared_count} functions from ${HEADER}: ${expected}")
endif()
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "unexpected exports of ${LIBRARY}:\n  ${names}\nthe header declares:\n  ${expected}")
endif()
message(STATUS "exports: ${names}")
