# Stages the plug-in SDK's headers: the header of the plug-in interface and
# every header of the source tree it includes, directly or through others,
# copied below <OUTPUT_DIR>/vurozivoze/ with their includes of one another
# written with that prefix. Nothing else is staged, and a header that has
# left the set is removed, so that the staged tree is exactly what a plug-in
# compiles against.
#
#   cmake -DSOURCE_DIR=<src> -DROOT=nodes/plugin.hpp -DOUTPUT_DIR=<dir> -P StageSdkHeaders.cmake
#
# Includes are found as this source tree writes them: `#include "dir/file.hpp"`
# from the source root.
cmake_minimum_required(VERSION 3.25)

set(include_regex "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")

set(pending ${ROOT})
set(closure)
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST closure)
    continue()
  endif()
  list(APPEND closure ${header})
  file(STRINGS ${SOURCE_DIR}/${header} include_lines REGEX "${include_regex}")
  foreach(line IN LISTS include_lines)
    string(REGEX REPLACE "${include_regex}.*" "\\1" included "${line}")
    if(EXISTS ${SOURCE_DIR}/${included})
      list(APPEND pending ${included})
    endif()
  endforeach()
endwhile()

set(prefix_dir ${OUTPUT_DIR}/vurozivoze)
file(GLOB_RECURSE staged RELATIVE ${prefix_dir} ${prefix_dir}/*)
foreach(old IN LISTS staged)
  if(NOT old IN_LIST closure)
    file(REMOVE ${prefix_dir}/${old})
  endif()
endforeach()

foreach(header IN LISTS closure)
  file(READ ${SOURCE_DIR}/${header} text)
  foreach(included IN LISTS closure)
    string(REPLACE "." "\\." pattern "${included}")
    string(REGEX REPLACE "(#[ \t]*include[ \t]*)\"${pattern}\"" "\\1\"vurozivoze/${included}\"" text "${text}")
  endforeach()
  # Unchanged copies keep their time stamps, so nothing rebuilds for them.
  set(current "")
  if(EXISTS ${prefix_dir}/${header})
    file(READ ${prefix_dir}/${header} current)
  endif()
  if(NOT current STREQUAL text)
    file(WRITE ${prefix_dir}/${header} "${text}")
  endif()
endforeach()
