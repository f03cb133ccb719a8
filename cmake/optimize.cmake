# Optimisation of Release builds. The programs take -O2: as fast as -O3 for this server, at
# about a sixth less compile time. The test programs' own sources are not optimised: they
# compile in half the time they take at -O2 (a quarter less than at -O1), and what they test
# is compiled with the programs' flags. An empty TC_TEST_OPTIMIZE leaves the test sources at
# the programs' level.
set(TC_OPTIMIZE "-O2" CACHE STRING "Optimisation flag of Release builds")
set(TC_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation flag of the test programs' own sources in Release builds")
string(REGEX REPLACE "-O[0-3s]" "${TC_OPTIMIZE}" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

function(tc_test_optimize target)
  if(TC_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${TC_TEST_OPTIMIZE}>)
  endif()
endfunction()
