# What keeps a clean build within its 2-core budget (docs/build-cost.md): unity builds of the
# libraries and of the test suites, line tables instead of full debug information, a lighter
# optimisation of the test and benchmark code, and lld as the linker where Debian has it.
#
# No precompiled headers: GCC 12 does not keep `#pragma GCC diagnostic` in a precompiled header
# (fixed in GCC 13), so libstdc++'s own silencing of its false -Warray-bounds and -Wstringop-*
# reports in char_traits.h is lost and -Werror stops the build on them.

# Every target carries line tables only, what ships too: a backtrace needs no more, and full debug
# information made a clean build a third dearer (CI's and a newcomer's first build are clean). A
# developer who steps through the program in a debugger turns it on in a build folder of their own.
option(PALISOR_FULL_DEBUG_INFO "Full debug information in what ships (line tables otherwise)" OFF)
if(NOT PALISOR_FULL_DEBUG_INFO AND CMAKE_BUILD_TYPE MATCHES "Deb")
  add_compile_options(-g1)
endif()

# The test and benchmark programs are linked by lld (Debian's lld, scripts/debian-packages-test) when
# it is there: each links palisor_lib and its libraries whole, and lld does it in a fraction of
# GNU ld's time. The programs that ship are linked by the toolchain's own linker.
find_program(PALISOR_LLD ld.lld)
if(PALISOR_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(PALISOR_TEST_LINKER_OPTION -fuse-ld=lld)
endif()

# A benchmark program: line tables, enough for a backtrace, and lld; its code keeps the build's
# optimisation, as the libraries it times do, so its floors are measured as the code they stand
# beside. The preset bench builds with the flags of the preset dev, so CI's build of dev compiles
# every benchmark source as scripts/bench does (with -Werror) and its test bench.once starts the
# programs (docs/build-cost.md).
function(palisor_bench_code_build_cost target)
  if(CMAKE_BUILD_TYPE MATCHES "Deb")
    target_compile_options(${target} PRIVATE -g1)
  endif()
  get_target_property(type ${target} TYPE)
  if(PALISOR_TEST_LINKER_OPTION AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${PALISOR_TEST_LINKER_OPTION})
  endif()
endfunction()

# A test program or fixture (or a library only tests and benchmarks link): as a benchmark program,
# and in RelWithDebInfo -Og instead of -O2: the code under test is the libraries', optimised as it
# ships, and the test code's own optimisation took a third of its compile time.
function(palisor_test_code_build_cost target)
  palisor_bench_code_build_cost(${target})
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# A test suite's executable: its sources compiled in unity batches, so the headers every test
# includes (GoogleTest, GoogleMock, the JSON library) are parsed and their templates compiled once
# a batch instead of once a source. Names local to a source must then differ across its suite.
set(PALISOR_TEST_UNITY_BATCH 8 CACHE STRING "Sources of a test suite compiled together in one unity batch")
function(palisor_test_build_cost target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PALISOR_TEST_UNITY_BATCH})
  palisor_test_code_build_cost(${target})
endfunction()

# A library that ships (palisor_lib, the platform layers, the helper's library, the prompt library):
# its sources compiled in unity batches too, in the order of their paths, so a batch holds the
# sources of one area and the headers they share (the JSON library, fmt, Asio) are parsed once a
# batch. Names local to a source (anonymous namespace, static) must differ from those of every
# other source of its library that shares its namespace; they are named for their file's concern.
set(PALISOR_LIBRARY_UNITY_BATCH 8 CACHE STRING "Sources of a shipped library compiled together in one unity batch")
function(palisor_library_build_cost target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PALISOR_LIBRARY_UNITY_BATCH})
  # GCC takes a source included by a unity batch for a header, and warns of a class of that source
  # with a member of a type from its anonymous namespace as it would in a header shared by sources
  # (-Wsubobject-linkage); the class is the source's own, as it was without the batch.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
