# Unity builds: each target's sources are compiled in batches, one unit per batch. Most of a
# unit's time goes to parsing the same headers (nlohmann/json, spdlog, GoogleTest) and
# generating the same template code again; a batch does that once for several files.
#
# The files of one batch share one anonymous namespace and see each other's macros and using
# directives: two helpers of the same name in two files of one target clash. Rename one, or
# pass the file to tc_unity(... SKIP file) when it cannot be renamed. Files that include
# Beast or Asio are always compiled alone: each needs ~1.5 GB and its own code dominates.
# Precompiled headers were tried instead: a header with nlohmann/json and spdlog is 120 MB,
# and loading it costs light units more than it saves heavy ones.
option(TC_UNITY_BUILD "Compile each target's sources in batches" ON)
set(TC_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unit of a unity build")

# tc_unity(TARGET [SKIP file...]): TARGET is built in batches, the SKIP files (relative to the
# calling directory) alone.
function(tc_unity target)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  if(NOT TC_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TC_UNITY_BATCH_SIZE})
  # A batch includes .cpp files, so GCC takes their anonymous-namespace types for a header's
  # and warns about every template instantiated with one; compiled alone they are fine.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(alone)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    file(STRINGS ${source} heavy LIMIT_COUNT 1
         REGEX "#include [<\"](boost/asio|boost/beast|http/transport\\.hpp|async/asio_context\\.hpp)")
    if(heavy)
      list(APPEND alone ${source})
    endif()
  endforeach()
  foreach(source IN LISTS ARG_SKIP)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND alone ${source})
  endforeach()
  if(alone)
    set_property(SOURCE ${alone} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
