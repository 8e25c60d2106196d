# Run by cpack once the .deb files are built (CPACK_POST_BUILD_SCRIPTS).
#
# cpack's DEB generator gives a package with a shared library in /usr/lib a
# postinst and a postrm that run ldconfig. Debian runs ldconfig through a
# dpkg trigger instead, so each package whose maintainer scripts are exactly
# those two calls is rebuilt with the trigger "activate-noawait ldconfig" in
# their place. Any other maintainer script stops the build: it would need a
# look of its own. (cpack reports a failure here but still exits 0; the
# package test checks the result.)

find_program(QZF_DPKG_DEB dpkg-deb REQUIRED)
set(qzf_ldconfig_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(qzf_ldconfig_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    get_filename_component(name "${deb}" NAME)
    set(tree "${CPACK_TOPLEVEL_DIRECTORY}/triggers/${name}")
    file(REMOVE_RECURSE "${tree}")
    file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/triggers")
    execute_process(COMMAND ${QZF_DPKG_DEB} -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    set(scripts "")
    foreach(script IN ITEMS preinst postinst prerm postrm config)
        if(EXISTS "${tree}/DEBIAN/${script}")
            list(APPEND scripts ${script})
        endif()
    endforeach()
    if(scripts STREQUAL "")
        file(REMOVE_RECURSE "${tree}")
        continue()
    endif()
    if(NOT scripts STREQUAL "postinst;postrm")
        message(FATAL_ERROR "${deb}: maintainer scripts ${scripts}, not cpack's ldconfig calls")
    endif()
    file(READ "${tree}/DEBIAN/postinst" postinst)
    file(READ "${tree}/DEBIAN/postrm" postrm)
    if(NOT postinst STREQUAL qzf_ldconfig_postinst OR NOT postrm STREQUAL qzf_ldconfig_postrm)
        message(FATAL_ERROR "${deb}: postinst or postrm does more than run ldconfig")
    endif()
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    file(CHMOD "${tree}/DEBIAN/triggers" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(COMMAND ${QZF_DPKG_DEB} --root-owner-group -Zgzip --build "${tree}" "${deb}"
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
    message(STATUS "${name}: ldconfig runs through a dpkg trigger")
endforeach()
