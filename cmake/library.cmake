# The qzf library, shared (libqzf.so.1, soname from the major version) and
# static (libqzf.a), headers qzf/qzf.h (C) and qzf/qzf.hpp (C++ wrappers, in
# the header alone); its CMake package and pkg-config files; and the
# qzf-info program.
#
#   find_package(qzf REQUIRED)              targets qzf::qzf (shared),
#                                           qzf::qzf_static
#   pkg-config --cflags --libs qzf          -I<includedir> -L<libdir> -lqzf
#   pkg-config --cflags --libs qzf-static   -I<includedir> <libdir>/libqzf.a
#                                           -lstdc++ -lm
#   pkg-config --static --libs qzf          -lqzf and the libraries after it,
#                                           for a wholly static program (-static)
#
# The static library is C++ inside, so whatever links it needs the C++ run
# time: qzf::qzf_static and qzf-static.pc bring it, so that a C program (and
# a CMake project that enables C alone) links it like a C library.
#
# Both libraries hold the object files of the platform, codec, packed-file
# and passes libraries as they are built for the program (nothing is compiled
# a second time), the library's own calls of frontend/library.cpp (which the
# program makes) and the C interface of frontend/qzf_api.cpp. All of them are
# built position-independent with hidden symbols, so the shared library
# exports only the qzf_ functions the public header marks QZF_API. The
# program's front end links the static one like any other client
# (frontend/CMakeLists.txt).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QZF_PUBLIC_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/frontend/include)

add_library(qzf_api_objects OBJECT ${PROJECT_SOURCE_DIR}/frontend/library.cpp
    ${PROJECT_SOURCE_DIR}/frontend/qzf_api.cpp ${PROJECT_SOURCE_DIR}/frontend/threads.cpp)
target_include_directories(qzf_api_objects
    PUBLIC $<BUILD_INTERFACE:${QZF_PUBLIC_INCLUDE_DIR}>
    PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(qzf_api_objects PRIVATE QZF_VERSION="${PROJECT_VERSION}")
# The C interface catches whatever is thrown below it (what the standard
# library throws when memory runs out must not reach a C caller). Of the code
# beneath it, the library's own calls (library.cpp) and the platform library
# are built without exceptions; the codec, packed-file and passes libraries
# and threads.cpp are built with them (the codec's thread pool catches a
# thread the system refuses to start, codec/task_pool.cpp).
set_source_files_properties(${PROJECT_SOURCE_DIR}/frontend/library.cpp
    PROPERTIES COMPILE_OPTIONS -fno-exceptions)
# The project's warnings for these files, taken as options so that the
# exported targets name no target of the build.
target_compile_options(qzf_api_objects PRIVATE
    $<TARGET_PROPERTY:qzf_warnings,INTERFACE_COMPILE_OPTIONS>)
set_target_properties(qzf_platform qzf_codec qzf_packedfile qzf_passes qzf_api_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
set(qzf_library_objects
    $<TARGET_OBJECTS:qzf_api_objects>
    $<TARGET_OBJECTS:qzf_platform>
    $<TARGET_OBJECTS:qzf_codec>
    $<TARGET_OBJECTS:qzf_packedfile>
    $<TARGET_OBJECTS:qzf_passes>)

add_library(qzf_library STATIC ${qzf_library_objects})
add_library(qzf_shared SHARED ${qzf_library_objects})
add_library(qzf::qzf_static ALIAS qzf_library)
add_library(qzf::qzf ALIAS qzf_shared)
set_target_properties(qzf_library PROPERTIES
    OUTPUT_NAME qzf
    EXPORT_NAME qzf_static
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
set_target_properties(qzf_shared PROPERTIES
    OUTPUT_NAME qzf
    EXPORT_NAME qzf
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
    PUBLIC_HEADER "${QZF_PUBLIC_INCLUDE_DIR}/qzf/qzf.h;${QZF_PUBLIC_INCLUDE_DIR}/qzf/qzf.hpp")
# What the shared library exports: the qzf_ functions that the header marks
# QZF_API (hidden ones stay hidden whatever this says), each in the version
# node QZF_<major>, so that a program records which interface it was linked
# against. The script keeps out the weak copies of standard-library
# templates, which the standard headers give default visibility. A function
# added in a later minor release goes in a node of its own (QZF_1.1
# { global: ...; } QZF_1;), and into packaging/libqzf1.symbols with that
# version.
set(QZF_SYMBOL_VERSION QZF_${PROJECT_VERSION_MAJOR})
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/libqzf.map CONTENT
    "${QZF_SYMBOL_VERSION} {\n  global:\n    qzf_*;\n  local:\n    *;\n};\n")
target_link_options(qzf_shared PRIVATE -Wl,--version-script=${PROJECT_BINARY_DIR}/libqzf.map)
set_property(TARGET qzf_shared APPEND PROPERTY LINK_DEPENDS ${PROJECT_BINARY_DIR}/libqzf.map)
# Every symbol the shared library uses is resolved when it is linked (the
# sanitizers' runtimes come from the program that loads it).
if(NOT QZF_SANITIZE AND NOT QZF_FUZZ)
    target_link_options(qzf_shared PRIVATE -Wl,--no-undefined)
endif()
foreach(lib qzf_library qzf_shared)
    target_include_directories(${lib} PUBLIC
        $<BUILD_INTERFACE:${QZF_PUBLIC_INCLUDE_DIR}>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_compile_features(${lib} INTERFACE cxx_std_17)
endforeach()
# What linking the static library needs besides it (the shared one records
# its own): the C++ run time and the maths library, named, since a C
# program's link driver brings neither (CMake links with the C++ driver only
# in a project that enables C++), and the threads library. qzf-static.pc and
# Libs.private of qzf.pc say the same.
find_package(Threads REQUIRED)
target_link_libraries(qzf_library PRIVATE stdc++ m Threads::Threads)
set(QZF_PC_STATIC_LIBS "-lstdc++ -lm")
if(CMAKE_THREAD_LIBS_INIT)
    string(APPEND QZF_PC_STATIC_LIBS " ${CMAKE_THREAD_LIBS_INIT}")
endif()
if(QZF_SANITIZE)
    # A sanitized library needs the sanitizer runtimes wherever it is linked.
    foreach(lib qzf_library qzf_shared)
        target_link_options(${lib} INTERFACE $<INSTALL_INTERFACE:-fsanitize=${QZF_SANITIZE}>)
    endforeach()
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
# Components, one per Debian package (cmake/install.cmake): "library" is the
# shared library with its soname link, "development" what building against
# it needs.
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

# ---- Tests of the library --------------------------------------------------------------

if(BUILD_TESTING)
    add_executable(qzf_library_tests ${PROJECT_SOURCE_DIR}/frontend/library_test.cpp)
    target_link_libraries(qzf_library_tests PRIVATE qzf_library qzf_testsupport qzf_warnings
        GTest::gtest_main)
    target_include_directories(qzf_library_tests PRIVATE ${PROJECT_SOURCE_DIR})
    gtest_discover_tests(qzf_library_tests WORKING_DIRECTORY ${PROJECT_BINARY_DIR})

    # The C interface, against the program itself.
    add_executable(qzf_api_tests ${PROJECT_SOURCE_DIR}/frontend/qzf_api_test.cpp)
    target_link_libraries(qzf_api_tests PRIVATE qzf_library qzf_testsupport qzf_warnings
        GTest::gtest_main)
    target_include_directories(qzf_api_tests PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(qzf_api_tests PRIVATE QZF_PROGRAM="$<TARGET_FILE:qzf>")
    add_dependencies(qzf_api_tests qzf)
    gtest_discover_tests(qzf_api_tests WORKING_DIRECTORY ${PROJECT_BINARY_DIR})

    # Its calls in eight threads at once; label threads: what the tsan
    # preset runs.
    find_package(Threads REQUIRED)
    add_executable(qzf_api_thread_tests ${PROJECT_SOURCE_DIR}/frontend/qzf_api_threads_test.cpp)
    target_link_libraries(qzf_api_thread_tests PRIVATE qzf_library qzf_testsupport qzf_warnings
        Threads::Threads GTest::gtest_main)
    target_include_directories(qzf_api_thread_tests PRIVATE ${PROJECT_SOURCE_DIR})
    gtest_discover_tests(qzf_api_thread_tests PROPERTIES LABELS threads)
endif()
