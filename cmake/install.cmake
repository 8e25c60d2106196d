# Installation (GNU layout) and the Debian package.
#
#   cmake --install build --prefix P    P/bin/qzf, P/share/man/man1/*.1.gz,
#                                       P/share/bash-completion/completions/qzf,
#                                       P/share/doc/qzf/{LICENSE,README.md,*.md}
#   cd build && cpack -G DEB            qzf_<version>_<arch>.deb
#
# The man pages are committed as roff (man/*.1, made from man/*.1.md by
# man/regenerate.sh); the build only compresses them, as Debian expects.

include(GNUInstallDirs)

install(TARGETS qzf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET qzf-info)
    install(TARGETS qzf-info RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Man pages: gzip -9n (no name, no time stamp) so that the .gz is the same on
# every build. qzf-info(1) goes with the qzf-info program.
find_program(QZF_GZIP gzip REQUIRED)
set(qzf_man_pages qzf.1)
if(TARGET qzf-info)
    list(APPEND qzf_man_pages qzf-info.1)
endif()
set(qzf_man_gz "")
foreach(page IN LISTS qzf_man_pages)
    set(source ${PROJECT_SOURCE_DIR}/man/${page})
    set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/man/${page}
        COMMAND ${QZF_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${page}
        DEPENDS ${source}
        COMMENT "Compressing man page ${page}"
        VERBATIM)
    list(APPEND qzf_man_gz ${gz})
endforeach()
add_custom_target(qzf_man_pages ALL DEPENDS ${qzf_man_gz})
install(FILES ${qzf_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/completion/qzf.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME qzf)

file(GLOB qzf_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${qzf_docs}
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package -----------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qzf)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The qzf developers")
set(CPACK_PACKAGE_CONTACT "The qzf developers <qzf@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "qzf packs a file with a run-length pass followed by a static Huffman code, and unpacks such files again.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The qzf developers <qzf@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)  # the package carries no debug information
find_program(QZF_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QZF_DPKG_SHLIBDEPS)
    # The real library dependencies (libc6, libstdc++6, libgcc-s1) of the binary.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
