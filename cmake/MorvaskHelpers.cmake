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
  set(labels ${A_LABELS})
  if(A_TSAN)
    list(APPEND labels tsan)
    add_dependencies(tsan_tests ${A_NAME})
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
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
