# Warnings, hardening and sanitizers, applied to every target of the project
# through the interface library tamrel_flags.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_library(tamrel_flags INTERFACE)
target_compile_options(tamrel_flags INTERFACE
  -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wno-missing-field-initializers
  -fstack-protector-strong -fstack-clash-protection -fcf-protection)
if(TAMREL_WERROR)
  target_compile_options(tamrel_flags INTERFACE -Werror)
endif()
target_link_options(tamrel_flags INTERFACE -Wl,-z,relro,-z,now -Wl,-z,noexecstack)

# Optimisation beyond the build type's. The test programs' own code is compiled at -Og: it only
# drives the code under test, and it is most of what the tests' builds compile (about half the
# time of -O2). The sanitizer builds exist to run the tests, and compile the rest at -O1, as the
# sanitizers advise: their reports stay exact, and the build takes a third less than at -O2.
set(tamrel_test_program "$<BOOL:$<TARGET_PROPERTY:TAMREL_TEST_PROGRAM>>")
set(tamrel_optimised "$<NOT:$<CONFIG:Debug>>")
target_compile_options(tamrel_flags INTERFACE $<$<AND:${tamrel_optimised},${tamrel_test_program}>:-Og>)
if(TAMREL_SANITIZE OR TAMREL_TSAN)
  target_compile_options(tamrel_flags INTERFACE
    $<$<AND:${tamrel_optimised},$<NOT:${tamrel_test_program}>>:-O1>)
endif()

if((TAMREL_SANITIZE AND TAMREL_TSAN) OR (TAMREL_FUZZ AND (TAMREL_SANITIZE OR TAMREL_TSAN)))
  message(FATAL_ERROR "TAMREL_SANITIZE, TAMREL_TSAN and TAMREL_FUZZ exclude each other: use a build folder each")
endif()
if(TAMREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAMREL_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  # Coverage for libFuzzer everywhere; the fuzz programs themselves link -fsanitize=fuzzer.
  target_compile_options(tamrel_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tamrel_flags INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(tamrel_flags INTERFACE TAMREL_SANITIZE=1 TAMREL_FUZZ=1)
elseif(TAMREL_TSAN)
  target_compile_options(tamrel_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tamrel_flags INTERFACE -fsanitize=thread)
  target_compile_definitions(tamrel_flags INTERFACE TAMREL_TSAN=1)
elseif(TAMREL_SANITIZE)
  target_compile_options(tamrel_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tamrel_flags INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(tamrel_flags INTERFACE TAMREL_SANITIZE=1)
else()
  # Fortification needs optimisation; level 3 is supported by Debian 12's glibc and GCC.
  target_compile_options(tamrel_flags INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3>)
endif()
