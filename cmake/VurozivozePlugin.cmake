# vz_add_node_plugin(<target> SOURCES <files...> METADATA <metadata.json>
#                    [OUTPUT_DIR <node directory>])
# Builds a node plug-in: a shared library named node.so beside its
# metadata.json, linked against the framework so that types, RTTI and
# exceptions cross the boundary safely.
function(vz_add_node_plugin target)
  cmake_parse_arguments(PLUGIN "" "METADATA;OUTPUT_DIR" "SOURCES" ${ARGN})
  if(NOT PLUGIN_OUTPUT_DIR)
    set(PLUGIN_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/${target})
  endif()
  add_library(${target} MODULE ${PLUGIN_SOURCES})
  if(TARGET vurozivoze)
    target_link_libraries(${target} PRIVATE vurozivoze)
  else()
    target_link_libraries(${target} PRIVATE Vurozivoze::vurozivoze)
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  # Statics of inline functions and templates stay the plug-in's own; GCC
  # would otherwise merge them across plug-ins loaded side by side, so that
  # two plug-ins with classes of the same name would share their tables.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  # Inside the project's own build, the SDK's headers come precompiled.
  if(COMMAND vz_use_pch)
    vz_use_pch(${target} plugin)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME node SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${PLUGIN_OUTPUT_DIR}
    # The service has already loaded the framework when it loads a plug-in.
    SKIP_BUILD_RPATH TRUE)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PLUGIN_METADATA} ${PLUGIN_OUTPUT_DIR}/metadata.json)
endfunction()
