# The hardening a distribution builds with, on every target: position-
# independent executables, the strong stack protector and stack clash
# protection, fortified libc calls where the code is optimized, and full
# RELRO with immediate binding.
#
#   -DQZF_HARDENING=OFF     leaves all of it to the caller's own flags
#                           (e.g. those dpkg-buildflags gives)

option(QZF_HARDENING "Build with PIE, stack protector, _FORTIFY_SOURCE and full RELRO" ON)
if(NOT QZF_HARDENING)
    return()
endif()

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
# Fortified calls need optimization (a Debug build would only warn), and they
# would hide from the sanitizers the very calls those check.
if(NOT QZF_SANITIZE AND NOT QZF_FUZZ)
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
