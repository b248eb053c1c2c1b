# Small helpers so that each folder's CMakeLists.txt stays a few lines long.

# tamrel_library(<name> SOURCES ... [LIBS ...]): a static library of the project.
function(tamrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tamrel_flags ${ARG_LIBS})
endfunction()

# tamrel_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]):
# one GoogleTest executable registered with CTest as one test.
function(tamrel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES TAMREL_TEST_PROGRAM ON)  # compiled at -Og (Flags.cmake)
  target_link_libraries(${name} PRIVATE tamrel_flags ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TAMREL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    TAMREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if("threaded" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY TAMREL_THREADED_TESTS ${name})
  endif()
endfunction()

# tamrel_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, built but not run by the tests.
function(tamrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tamrel_flags ${ARG_LIBS} benchmark::benchmark_main)
endfunction()

# tamrel_folder_library(<name> [LIBS ...]): the library of one source folder, made of
# every .cpp file in it (main.cpp excepted). A folder without sources yet gives an
# interface library, so that dependents link the same way either way.
function(tamrel_folder_library name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;INCLUDES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    tamrel_library(${name} SOURCES ${sources} LIBS ${ARG_LIBS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${ARG_INCLUDES})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tamrel_flags ${ARG_LIBS})
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${ARG_INCLUDES})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAMREL_ALL_LIBRARIES ${name})
endfunction()

# tamrel_folder_tests(<library> [LIBS ...] [THREADED <module> ...]): one test executable per
# <module>_test.cpp in the current folder, named <library>_<module>_test, linked with <library>.
#
# Tests that run code on more than one thread name their <module> after THREADED, for example
# tamrel_folder_tests(tamrel_lan_protocol THREADED pairing session). They get the CTest label
# "threaded", and the target tamrel_threaded_tests builds them all: the ThreadSanitizer build
# (-DTAMREL_TSAN=ON, build-tsan/, see .ci/run) builds only that target and runs `ctest -L threaded`.
# A test declared with tamrel_test directly joins the same way with LABELS threaded.
function(tamrel_folder_tests library)
  cmake_parse_arguments(ARG "" "" "LIBS;SUPPORT;THREADED" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(module IN LISTS ARG_THREADED)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${module}_test.cpp)
      message(FATAL_ERROR "THREADED names ${module}, but there is no ${module}_test.cpp here")
    endif()
  endforeach()
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    string(REGEX REPLACE "_test$" "" module ${stem})
    set(labels)
    if(module IN_LIST ARG_THREADED)
      set(labels threaded)
    endif()
    tamrel_test(${library}_${stem} SOURCES ${test} ${ARG_SUPPORT} LIBS ${library} ${ARG_LIBS} LABELS ${labels})
  endforeach()
endfunction()
