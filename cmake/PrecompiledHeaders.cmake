# Precompiled headers. Every node plug-in and test unit starts with the
# SDK's headers (records, nodes, Boost.JSON and Asio's coroutines), about
# 200,000 lines that take a small unit half its compile time. They are parsed
# once for all plug-ins (vz_pch_plugin) and once for all test programs
# compiled file by file (vz_pch_tests, GoogleTest's headers included). The
# framework and the test programs compiled a few files to a unit gain
# nothing from them (code generation dominates their units) and go without.
# A target that reuses a shared header is compiled with the same options as
# the target that made it. `make check` builds without (-DVZ_PCH=OFF), so a
# file that leans on an include only the precompiled header gave it still
# fails somewhere.
option(VZ_PCH "Precompile the headers most units include" ON)

set(VZ_PCH_SDK_HEADERS
  <vurozivoze/nodes/plugin.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <algorithm> <charconv> <cmath> <cstring> <filesystem> <functional> <map> <mutex>
  <unordered_map> <unordered_set>)

# An object library whose only work is to make a precompiled header that
# other targets reuse.
function(vz_pch_carrier name)
  cmake_parse_arguments(CARRIER "" "" "HEADERS;LIBRARIES;OPTIONS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Compiled only to make ${name}'s precompiled header.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${CARRIER_LIBRARIES})
  target_compile_options(${name} PRIVATE ${CARRIER_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${CARRIER_HEADERS})
endfunction()

# The plug-ins' shared header; once the framework target exists.
function(vz_pch_plugin_carrier)
  if(VZ_PCH)
    vz_pch_carrier(vz_pch_plugin HEADERS ${VZ_PCH_SDK_HEADERS} LIBRARIES vurozivoze
      OPTIONS $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  endif()
endfunction()

# The test programs' shared header; once GoogleTest is found.
function(vz_pch_tests_carrier)
  if(NOT VZ_PCH)
    return()
  endif()
  vz_pch_carrier(vz_pch_tests
    HEADERS <gtest/gtest.h> ${VZ_PCH_SDK_HEADERS} <boost/asio/use_future.hpp>
            <chrono> <fstream> <random> <set> <thread> <vurozivoze/core/json_reader.hpp>
    LIBRARIES vurozivoze_internal GTest::gtest)
  # Compiled as the test programs are: position-independent executable code.
  set_target_properties(vz_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(vz_pch_tests PRIVATE -fPIE)
endfunction()

# vz_use_pch(<target> plugin|tests): the target reuses that shared header.
function(vz_use_pch target kind)
  if(VZ_PCH AND TARGET vz_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM vz_pch_${kind})
  endif()
endfunction()
