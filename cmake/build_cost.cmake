# What keeps a clean build within its 2-core budget (docs/build-cost.md): unity builds of the test
# suites and lighter debug information for the test and benchmark programs. The libraries and
# programs that ship are built as before.
#
# No precompiled headers: GCC 12 does not keep `#pragma GCC diagnostic` in a precompiled header
# (fixed in GCC 13), so libstdc++'s own silencing of its false -Warray-bounds and -Wstringop-*
# reports in char_traits.h is lost and -Werror stops the build on them.

# Debug information of a test or benchmark program: line tables, enough for a backtrace. Full
# debug information took more than a third of these sources' compile time.
function(palisor_light_debug_info target)
  if(CMAKE_BUILD_TYPE MATCHES "Deb")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# A test suite's executable: its sources compiled in unity batches, so the headers every test
# includes (GoogleTest, GoogleMock, the JSON library) are parsed and their templates compiled once
# a batch instead of once a source. Names local to a source must then differ across its suite.
set(PALISOR_TEST_UNITY_BATCH 8 CACHE STRING "Sources of a test suite compiled together in one unity batch")
function(palisor_test_build_cost target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PALISOR_TEST_UNITY_BATCH})
  palisor_light_debug_info(${target})
endfunction()
