# The hardening a distribution builds with, on every target: position-
# independent executables, the strong stack protector, stack clash
# protection and control-flow protection (where the compiler has them for
# the target: -fcf-protection is x86's), fortified libc calls where the code
# is optimized, and full RELRO with immediate binding.
#
#   -DQZF_HARDENING=OFF     leaves all of it to the caller's own flags
#                           (e.g. those dpkg-buildflags gives)

option(QZF_HARDENING "Build with the hardening flags of a distribution (PIE, stack and control-flow protection, _FORTIFY_SOURCE, full RELRO)" ON)
if(NOT QZF_HARDENING)
    return()
endif()

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

include(CheckCXXCompilerFlag)
add_compile_options(-fstack-protector-strong)
foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "QZF_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
        add_compile_options(${flag})
    endif()
endforeach()
# Fortified calls need optimization (a Debug build would only warn), and they
# would hide from the sanitizers the very calls those check.
if(NOT QZF_SANITIZE AND NOT QZF_FUZZ)
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
