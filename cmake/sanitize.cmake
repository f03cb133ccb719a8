# TC_SANITIZE=ON: AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer on
# every target. Undefined behaviour stops the program like a memory error does, so no report
# scrolls past unnoticed. scripts/sanitize.sh builds and runs the tests this way.
option(TC_SANITIZE "Build every target with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(NOT TC_SANITIZE)
  return()
endif()

add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# Reports go to files under the build tree: the API tests start the server with an
# environment of their own, so ASAN_OPTIONS would not reach it, and its standard error
# lands in a temporary directory that is removed afterwards.
set(TC_SANITIZER_LOG_DIR ${CMAKE_BINARY_DIR}/sanitizer-reports)
file(MAKE_DIRECTORY ${TC_SANITIZER_LOG_DIR})
add_library(tc_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
target_compile_definitions(tc_sanitizer_defaults PRIVATE
  TC_SANITIZER_LOG_PATH="${TC_SANITIZER_LOG_DIR}/report")
# Every program built after this line carries the defaults.
link_libraries(tc_sanitizer_defaults)
