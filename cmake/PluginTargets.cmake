# Small wrappers that keep every CMakeLists.txt short and alike.
#
#   plugin_library(<name> ALIAS <ns::name> [SOURCES ...] [PUBLIC ...] [PRIVATE ...])
#       A static PIC library. Without SOURCES it takes src/*.cpp of the folder.
#   plugin_module(<name> [SOURCES ...] [LIBS ...])
#       A Qt plug-in module, bin/modules/lib<name>.so.
#   plugin_test(<name> [GUI] [SOURCES ...] [LIBS ...])
#       A GoogleTest executable run through CTest. Without SOURCES it takes tests/*_test.cpp.
#       GUI gives it a QApplication on the offscreen platform instead of a QCoreApplication.
#   plugin_test_plugin(<name> SOURCES ... [LIBS ...])
#       A Qt plug-in built only for tests, in test-plugins/.
#   plugin_install_command(<target>)
#       Installs an executable into <prefix>/bin, finding the host's libraries in its folder.
#   plugin_link_with_install_rpath()
#       Called once after every folder is added: each target with an INSTALL_RPATH is linked
#       with it in the build tree too.

function(plugin_library name)
    cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
        file(GLOB headers CONFIGURE_DEPENDS
            ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/src/*.h)
        list(APPEND ARG_SOURCES ${headers})
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    if(ARG_ALIAS)
        add_library(${ARG_ALIAS} ALIAS ${name})
    endif()
    set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
    target_link_libraries(${name} PUBLIC plugin::options ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

function(plugin_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS
            ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.h)
    endif()
    add_library(${name} MODULE ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES
        AUTOMOC ON AUTORCC ON
        LIBRARY_OUTPUT_DIRECTORY ${PLUGIN_MODULES_DIR})
    # Each deliverable keeps its own statics: bind the module's own symbols inside it. Only
    # the shared libraries the module's code calls are recorded as its needs, so that no
    # module brings a library to the host's start that it does not use.
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined -Wl,--as-needed)
    target_link_libraries(${name} PRIVATE plugin::options ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
    install(TARGETS ${name} LIBRARY DESTINATION ${PLUGIN_INSTALL_DIR}/modules)
endfunction()

function(plugin_test_plugin name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} MODULE ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES
        AUTOMOC ON AUTORCC ON
        LIBRARY_OUTPUT_DIRECTORY ${PLUGIN_TEST_PLUGINS_DIR})
    target_link_options(${name} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
    target_link_libraries(${name} PRIVATE plugin::options ${ARG_LIBS})
endfunction()

function(plugin_test name)
    cmake_parse_arguments(ARG "GUI" "FIXTURES" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    endif()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/libs/testing/src/test_main.cpp)
    set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
    if(ARG_GUI)
        target_compile_definitions(${name} PRIVATE PLUGIN_TEST_GUI=1)
        target_link_libraries(${name} PRIVATE Qt5::Widgets)
    endif()
    target_link_libraries(${name} PRIVATE
        plugin::options libs::testing ${ARG_LIBS} GTest::gmock GTest::gtest Qt5::Core)
    # The test main sets the environment every test expects (TZ, the offscreen platform,
    # a private HOME); the build tree's bin folder is known at compile time.
    target_compile_definitions(${name} PRIVATE PLUGIN_BIN_DIR="${PLUGIN_OUTPUT_DIR}"
        PLUGIN_SCREENSHOT_DIR="${PROJECT_BINARY_DIR}/test-artefacts/screenshots")
    # FIXTURES names a CTest fixture (made by another test) every test of the program needs.
    if(ARG_FIXTURES)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED ${ARG_FIXTURES})
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
endfunction()

function(plugin_install_command target)
    include(GNUInstallDirs)
    if(IS_ABSOLUTE "${PLUGIN_INSTALL_DIR}")
        set(libraries "${PLUGIN_INSTALL_DIR}")
    else()
        file(RELATIVE_PATH relative "/${CMAKE_INSTALL_BINDIR}" "/${PLUGIN_INSTALL_DIR}")
        set(libraries "$ORIGIN/${relative}")
    endif()
    # The build tree keeps the command beside the libraries, the installation in bin/: the
    # same path serves both.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN;${libraries}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# CMake rewrites an installed target's build-tree RPATH in place at install time and, to make
# room, links it with one ':' or more after the build folder; the loader takes each empty entry
# for the current folder, so a library planted in the folder a program is started in would
# run in it. Every installed target's INSTALL_RPATH is "$ORIGIN"-based and the build tree's
# bin/ has the installation's shape, so those targets are linked with it from the start and
# nothing is rewritten.
function(plugin_targets_of folder result)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    foreach(subfolder IN LISTS subfolders)
        plugin_targets_of(${subfolder} more)
        list(APPEND targets ${more})
    endforeach()
    set(${result} ${targets} PARENT_SCOPE)
endfunction()

function(plugin_link_with_install_rpath)
    plugin_targets_of(${PROJECT_SOURCE_DIR} targets)
    foreach(target IN LISTS targets)
        get_target_property(rpath ${target} INSTALL_RPATH)
        if(rpath)
            set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
        endif()
    endforeach()
endfunction()
