# Warnings, hardening and sanitizers, applied to every target of the project
# through the interface library tamrel_flags.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_library(tamrel_flags INTERFACE)
target_compile_options(tamrel_flags INTERFACE
  -Wall -Wextra -Wshadow=local -Wno-missing-field-initializers
  -fstack-protector-strong -fstack-clash-protection -fcf-protection)
if(TAMREL_WERROR)
  target_compile_options(tamrel_flags INTERFACE -Werror)
endif()
target_link_options(tamrel_flags INTERFACE -Wl,-z,relro,-z,now -Wl,-z,noexecstack)

if(TAMREL_SANITIZE)
  target_compile_options(tamrel_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tamrel_flags INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(tamrel_flags INTERFACE TAMREL_SANITIZE=1)
else()
  # Fortification needs optimisation; level 3 is supported by Debian 12's glibc and GCC.
  target_compile_options(tamrel_flags INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3>)
endif()
