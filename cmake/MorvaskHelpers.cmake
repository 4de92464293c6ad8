# Helpers shared by every folder of the tree.

function(mv_add_tree dir)
  set(path ${PROJECT_SOURCE_DIR}/${dir})
  if(NOT IS_DIRECTORY ${path})
    return()
  endif()
  if(EXISTS ${path}/CMakeLists.txt)
    add_subdirectory(${path})
    return()
  endif()
  file(GLOB children RELATIVE ${PROJECT_SOURCE_DIR} ${path}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${child})
      mv_add_tree(${child})
    endif()
  endforeach()
endfunction()

# A custom target that builds every test marked TSAN, so the ThreadSanitizer build compiles only
# the threaded tests and what they link.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# Tests' own code is compiled without optimisation in the sanitizer builds (build type Debug): it
# only drives the code under test, which keeps the preset's -O1, and the optimiser took most of
# the time of compiling the larger test files. The precompiled headers must share the level.
#
# libstdc++ 12 turns off -Warray-bounds, -Wstringop-overflow and -Wstringop-overread with
# `#pragma GCC diagnostic` around its char_traits copies (bits/char_traits.h), where GCC 12 reports
# inlined string copies wrongly. GCC 12 keeps no such pragma in a precompiled header, so an
# optimised test file that takes these headers from the precompiled one warns from inside
# char_traits.h at every `std::string(a) + "b"`; the same file with the headers read as text builds
# clean. The tests, which share the precompiled header, therefore turn off the three warnings the
# header itself turns off, under GCC 12 and older only; every other target and build keeps them.
function(mv_test_code_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
     AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                             -Wno-stringop-overread)
  endif()
endfunction()

# The GoogleTest and GoogleMock headers, precompiled once for every test: most tests are one or two
# files, whose compilation was mostly these headers. The target is an executable so that its flags
# (position-independent executable code) are the tests' own. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON
# turns it off.
if(NOT TARGET mv_test_pch)
  add_executable(mv_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(mv_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(mv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  mv_test_code_options(mv_test_pch)
endif()

# mv_test(NAME name SOURCES a.cc ... LIBS lib ... [TSAN] [TIMEOUT seconds] [LABELS l ...])
# One GoogleTest executable, registered as one CTest test.
function(mv_test)
  cmake_parse_arguments(A "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} mv_testsupport GTest::gtest_main GTest::gmock
                        Threads::Threads)
  target_precompile_headers(${A_NAME} REUSE_FROM mv_test_pch)
  mv_test_code_options(${A_NAME})
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${A_NAME})
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  set_property(GLOBAL APPEND PROPERTY MV_TEST_TARGETS ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}")
endfunction()

# mv_benchmark(NAME name SOURCES ... LIBS ...): a Google Benchmark program, built only with
# -DMV_BENCHMARKS=ON (preset "bench").
function(mv_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT MV_BENCHMARKS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# mv_resources(TARGET target SCRIPT file.rc): compiles a resource script (platform/ui/rc/mvrc.cc
# documents it) at build time and places the resources in `target` as an ELF note, without
# adding a symbol (platform/loader/loader.h finds them).
function(mv_resources)
  cmake_parse_arguments(A "" "TARGET;SCRIPT" "" ${ARGN})
  get_filename_component(script ${A_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${A_TARGET}_resources)
  add_custom_command(OUTPUT ${out}.bin ${out}.cc
                     COMMAND mvrc ${script} ${out}.bin ${out}.cc ${out}.d
                     DEPENDS mvrc ${script}
                     DEPFILE ${out}.d
                     COMMENT "Compiling resources of ${A_TARGET}")
  set_source_files_properties(${out}.cc PROPERTIES OBJECT_DEPENDS ${out}.bin)
  target_sources(${A_TARGET} PRIVATE ${out}.cc)
endfunction()

# Clang links its sanitizer runtime into programs only, so a build with sanitizers links the shared
# runtime everywhere (-shared-libsan in the preset): the suite's shared libraries are linked with
# --no-undefined, and a plug-in must find the same runtime as the program that loads it. Programs
# find that runtime through their run path, also when started with a clean environment (services).
function(mv_sanitizer_runtime_path)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-shared-libsan")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir OUTPUT_VARIABLE dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  add_link_options(-Wl,-rpath,${dir})
endfunction()

# mv_programs_target(name): a target that builds every program, shared library and plug-in of the
# tree (test programs and plug-ins that tests load among them), without the test executables, for
# tools/run.sh. Called once every folder is added.
function(mv_programs_target name)
  mv_collect_targets(${PROJECT_SOURCE_DIR} targets)
  get_property(tests GLOBAL PROPERTY MV_TEST_TARGETS)
  list(APPEND tests mv_test_pch)
  add_custom_target(${name})
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT target IN_LIST tests)
      add_dependencies(${name} ${target})
    endif()
  endforeach()
endfunction()

function(mv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    mv_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
