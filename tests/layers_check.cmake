# The program, the gallery library and the tools it uses are built on the
# public headers (include/): the engine's stages (src/) are not on their
# include path, and none of their files may include the enrolment library's
# own headers (enrol/) either, which are on it with the project's folder.
# Run as cmake -DSOURCE=the source tree -P this file.
cmake_policy(SET CMP0057 NEW)   # if(IN_LIST)
file(GLOB_RECURSE files RELATIVE ${SOURCE}
  ${SOURCE}/cli/*.h ${SOURCE}/cli/*.cpp ${SOURCE}/gallery/*.h ${SOURCE}/gallery/*.cpp)
list(APPEND files tools/fingers.h tools/fingers.cpp tools/workloads.h tools/workloads.cpp
  tools/bench_fixtures.h tools/bench_fixtures.cpp)
file(GLOB stages RELATIVE ${SOURCE}/src ${SOURCE}/src/*)
set(inner enrol ${stages})
set(found "")
foreach(f IN LISTS files)
  file(STRINGS ${SOURCE}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" path "${line}")
    string(REGEX REPLACE "/.*" "" top "${path}")
    if(path MATCHES "/" AND top IN_LIST inner)
      list(APPEND found "${f}: ${path}")
    elseif(path IN_LIST stages)   # src/work_area.h
      list(APPEND found "${f}: ${path}")
    endif()
  endforeach()
endforeach()
if(found)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "includes of the libraries' internals:\n  ${found}")
endif()
list(LENGTH files count)
message(STATUS "${count} files on the public headers")
