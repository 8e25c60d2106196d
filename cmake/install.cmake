# Installation (GNU layout) and the Debian packages.
#
#   cmake --install build --prefix P    P/bin/{qzf,qzf-info}, P/share/man/man1/*.1.gz,
#                                       P/share/bash-completion/completions/{qzf,qzf-info},
#                                       P/share/doc/qzf/{copyright,changelog.gz,*.md},
#                                       P/lib.../{libqzf.so.1,libqzf.so,libqzf.a},
#                                       P/include/qzf/{qzf.h,qzf.hpp},
#                                       P/lib.../cmake/qzf/*.cmake,
#                                       P/lib.../pkgconfig/{qzf,qzf-static}.pc
#   cd build && cpack -G DEB            qzf_, libqzf1_ and libqzf-dev_<version>_<arch>.deb
#
# Each installed file belongs to one component, and each component is one
# package: "programs" (qzf), "library" (libqzf1), "development" (libqzf-dev).
# For packages a distribution accepts, configure with the packager's line of
# the README (CMAKE_INSTALL_PREFIX=/usr gives the multiarch library folder).
#
# The man pages are committed as roff (man/*.1, made from man/*.1.md by
# man/regenerate.sh); the build only compresses them, as Debian expects.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS qzf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(TARGETS qzf-info RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# ---- Installation of the library ----------------------------------------------------

set(QZF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qzf)
# Components, one per Debian package (below): "library" is the shared
# library with its soname link, "development" what building against it
# needs.
install(TARGETS qzf_shared qzf_library EXPORT qzfTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qzf COMPONENT development)
# An install with stripping (cmake --install --strip, and cpack) strips the
# shared library and the programs; the static library then loses its debug
# sections too, so that no package carries debug data.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:qzf_library>\"
            COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT development)
install(EXPORT qzfTargets NAMESPACE qzf:: FILE qzfTargets.cmake
    DESTINATION ${QZF_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qzfConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/qzfConfig.cmake
    INSTALL_DESTINATION ${QZF_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/qzfConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qzfConfig.cmake
    ${PROJECT_BINARY_DIR}/cmake/qzfConfigVersion.cmake
    DESTINATION ${QZF_CMAKE_DIR} COMPONENT development)

# What linking the static library needs besides it, as lib/CMakeLists.txt
# links it: the C++ run time, the maths library and the threads library
# (and the sanitizers' runtimes in a sanitized build).
find_package(Threads REQUIRED)
set(QZF_PC_STATIC_LIBS "-lstdc++ -lm")
if(CMAKE_THREAD_LIBS_INIT)
    string(APPEND QZF_PC_STATIC_LIBS " ${CMAKE_THREAD_LIBS_INIT}")
endif()
if(QZF_SANITIZE)
    set(QZF_PC_LINK_FLAGS " -fsanitize=${QZF_SANITIZE}")
else()
    set(QZF_PC_LINK_FLAGS "")
endif()
# qzf.pc finds the prefix from its own place, so that the installed tree
# works wherever it is put (cmake --install --prefix, a staging root).
set(QZF_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${QZF_PC_DIR}")
    set(QZF_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    string(REGEX REPLACE "[^/]+" ".." QZF_PC_UP "${QZF_PC_DIR}")
    set(QZF_PC_PREFIX "\${pcfiledir}/${QZF_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(QZF_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(QZF_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qzf.pc.in ${PROJECT_BINARY_DIR}/qzf.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qzf-static.pc.in ${PROJECT_BINARY_DIR}/qzf-static.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qzf.pc ${PROJECT_BINARY_DIR}/qzf-static.pc
    DESTINATION ${QZF_PC_DIR} COMPONENT development)


# gzip -9n (no name, no time stamp) so that each .gz is the same on every
# build: the man pages and the changelog.
find_program(QZF_GZIP gzip REQUIRED)
set(qzf_gz_files "")
foreach(source IN ITEMS man/qzf.1 man/qzf-info.1 packaging/changelog)
    get_filename_component(name ${source} NAME)
    set(copy ${PROJECT_BINARY_DIR}/gz/${name})
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${copy}
        COMMAND ${QZF_GZIP} -9nf ${copy}
        DEPENDS ${PROJECT_SOURCE_DIR}/${source}
        COMMENT "Compressing ${source}"
        VERBATIM)
    list(APPEND qzf_gz_files ${copy}.gz)
endforeach()
add_custom_target(qzf_gz_files ALL DEPENDS ${qzf_gz_files})
install(FILES ${PROJECT_BINARY_DIR}/gz/qzf.1.gz ${PROJECT_BINARY_DIR}/gz/qzf-info.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

foreach(program qzf qzf-info)
    install(FILES ${PROJECT_SOURCE_DIR}/completion/${program}.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ${program} COMPONENT programs)
endforeach()

# Every package has its own doc folder with the licence (DEP-5) and the
# changelog; the programs' one also holds the notes.
set(qzf_doc_root ${CMAKE_INSTALL_DATAROOTDIR}/doc)
file(GLOB qzf_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${qzf_docs}
    DESTINATION ${qzf_doc_root}/qzf COMPONENT programs)
foreach(component_package IN ITEMS programs:qzf library:libqzf1 development:libqzf-dev)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/gz/changelog.gz
        DESTINATION ${qzf_doc_root}/${package} COMPONENT ${component})
endforeach()

# ---- Debian packages -----------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qzf)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The qzf developers")
set(CPACK_PACKAGE_CONTACT "The qzf developers <qzf@example.org>")
# The value CPack takes for "none": each package's synopsis is the first line
# of its own description below, with no common one put before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)  # the packages carry no debug information
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The qzf developers <qzf@example.org>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

# Descriptions in Debian's style: a synopsis without an article, and a long
# part of lines under 80 columns that says what the package is for.
set(qzf_about "qzf packs a file with a run-length pass followed by a static Huffman code,
and unpacks such files again. The packed format is fixed byte for byte, and
a file of several packed members, with plain data after them, unpacks as one.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME qzf)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "static Huffman file packer
${qzf_about}
.
This package holds the qzf program and qzf-info, which lists the members of
a packed file, tests that it decodes, and unpacks it to standard output.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libqzf1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "static Huffman file packer - shared library
${qzf_about}
.
This package holds the shared library libqzf, which packs and unpacks
buffers in memory and files, decodes a stream piece by piece, and reads a
packed file member by member.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqzf-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libqzf1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "static Huffman file packer - development files
${qzf_about}
.
This package holds what building against libqzf needs: the C header, its
C++ wrappers, the static library, and the CMake package and pkg-config
files.")

# The shared library's shlibs file (so that programs built against it depend
# on libqzf1) and the real library dependencies (libc6, libstdc++6, ...) of
# every binary.
# Only libqzf1 holds a shared library, so only it gets a shlibs file.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
find_program(QZF_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QZF_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
# libqzf1's symbols file (packaging/libqzf1.symbols): the version each
# export first came in, which dpkg-shlibdeps prefers to the shlibs file. The
# control area takes a file by its own name, hence the copy.
configure_file(${PROJECT_SOURCE_DIR}/packaging/libqzf1.symbols
    ${PROJECT_BINARY_DIR}/debian/libqzf1/symbols COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/libqzf1/symbols)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# ldconfig through a dpkg trigger, not through cpack's maintainer scripts.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_triggers.cmake)

# Reproducible packages: cpack and dpkg-deb date every file and archive
# member SOURCE_DATE_EPOCH when it is set, and otherwise now. Unless the
# caller sets it, it is the time of the changelog's newest entry (as
# dpkg-buildpackage takes it), so that the same sources give the same .deb
# files whenever they are packed.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog qzf_changelog_trailer
    REGEX "^ -- " LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
set(qzf_two "[0-9][0-9]")
if(NOT qzf_changelog_trailer MATCHES
        "  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) (${qzf_two}${qzf_two}) (${qzf_two}):(${qzf_two}):(${qzf_two}) ([+-])(${qzf_two})(${qzf_two})$")
    message(FATAL_ERROR "packaging/changelog: no date in its newest entry's trailer line")
endif()
set(qzf_day ${CMAKE_MATCH_1})
set(qzf_year ${CMAKE_MATCH_3})
math(EXPR qzf_seconds "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
math(EXPR qzf_offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
set(qzf_months Mar Apr May Jun Jul Aug Sep Oct Nov Dec Jan Feb)
list(FIND qzf_months ${CMAKE_MATCH_2} qzf_month)
if(qzf_month LESS 0)
    message(FATAL_ERROR "packaging/changelog: no month ${CMAKE_MATCH_2}")
endif()
# Days since 1970-01-01 of a date in the proleptic Gregorian calendar, with
# years counted from March, so that a leap day ends its year.
if(qzf_month GREATER_EQUAL 10)
    math(EXPR qzf_year "${qzf_year} - 1")
endif()
math(EXPR qzf_days "(153 * ${qzf_month} + 2) / 5 + ${qzf_day} - 1 + 365 * ${qzf_year}
    + ${qzf_year} / 4 - ${qzf_year} / 100 + ${qzf_year} / 400 - 719468")
math(EXPR QZF_SOURCE_DATE_EPOCH "${qzf_days} * 86400 + ${qzf_seconds} - ${qzf_offset}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake CONTENT
    "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${QZF_SOURCE_DATE_EPOCH})\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
