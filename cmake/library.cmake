# The qzf library (libqzf.a, header qzf/qzf.h), its CMake package and
# pkg-config files, and the qzf-info program.
#
#   find_package(qzf REQUIRED)              target qzf::qzf
#   pkg-config --cflags --libs qzf          -I<prefix>/include -L<prefix>/lib -lqzf
#
# The archive holds the object files of the platform, packed-file and passes
# libraries as they are built for the program (nothing is compiled a second
# time), and the library calls of frontend/qzf_api.cpp. The program's front
# end links it like any other client (frontend/CMakeLists.txt).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QZF_PUBLIC_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/frontend/include)

add_library(qzf_library STATIC
    ${PROJECT_SOURCE_DIR}/frontend/qzf_api.cpp
    $<TARGET_OBJECTS:qzf_platform>
    $<TARGET_OBJECTS:qzf_packedfile>
    $<TARGET_OBJECTS:qzf_passes>)
add_library(qzf::qzf ALIAS qzf_library)
set_target_properties(qzf_library PROPERTIES
    OUTPUT_NAME qzf
    EXPORT_NAME qzf
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
    PUBLIC_HEADER ${QZF_PUBLIC_INCLUDE_DIR}/qzf/qzf.h)
target_include_directories(qzf_library
    PUBLIC
        $<BUILD_INTERFACE:${QZF_PUBLIC_INCLUDE_DIR}>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(qzf_library PRIVATE QZF_VERSION="${PROJECT_VERSION}")
target_compile_options(qzf_library PRIVATE -fno-exceptions)
target_compile_features(qzf_library INTERFACE cxx_std_17)
# The project's warnings for qzf_api.cpp, taken as options so that the
# exported target names no target of the build.
target_compile_options(qzf_library PRIVATE
    $<TARGET_PROPERTY:qzf_warnings,INTERFACE_COMPILE_OPTIONS>)
if(QZF_SANITIZE)
    # A sanitized archive needs the sanitizer runtimes wherever it is linked.
    target_link_options(qzf_library INTERFACE $<INSTALL_INTERFACE:-fsanitize=${QZF_SANITIZE}>)
    set(QZF_PC_LINK_FLAGS " -fsanitize=${QZF_SANITIZE}")
else()
    set(QZF_PC_LINK_FLAGS "")
endif()

# ---- qzf-info --------------------------------------------------------------------

add_executable(qzf-info ${PROJECT_SOURCE_DIR}/frontend/qzf_info.cpp)
target_link_libraries(qzf-info PRIVATE qzf_library qzf_warnings)
set_target_properties(qzf-info PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# ---- Installation of the library ----------------------------------------------------

set(QZF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qzf)
install(TARGETS qzf_library EXPORT qzfTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qzf COMPONENT Development)
install(EXPORT qzfTargets NAMESPACE qzf:: FILE qzfTargets.cmake
    DESTINATION ${QZF_CMAKE_DIR} COMPONENT Development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qzfConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/qzfConfig.cmake
    INSTALL_DESTINATION ${QZF_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/qzfConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qzfConfig.cmake
    ${PROJECT_BINARY_DIR}/cmake/qzfConfigVersion.cmake
    DESTINATION ${QZF_CMAKE_DIR} COMPONENT Development)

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
install(FILES ${PROJECT_BINARY_DIR}/qzf.pc DESTINATION ${QZF_PC_DIR} COMPONENT Development)

# ---- Tests of the library --------------------------------------------------------------

if(BUILD_TESTING)
    add_executable(qzf_api_tests ${PROJECT_SOURCE_DIR}/frontend/qzf_api_test.cpp)
    target_link_libraries(qzf_api_tests PRIVATE qzf_library qzf_testsupport qzf_warnings
        GTest::gtest_main)
    target_include_directories(qzf_api_tests PRIVATE ${PROJECT_SOURCE_DIR})
    gtest_discover_tests(qzf_api_tests WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
