# Settings shared by every target of the project.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# ccache with paths taken relative to the source root and the working folder left out of the
# hash, so a clone in another folder (CI's, a work tree) hits what this one compiled. The
# debug information names the source root as "." instead of the folder it was built in.
# The four trees (normal, ASan, TSan, fuzz) take about 4 GiB together, past ccache's default
# 5 GiB once it cleans by subfolder, so the cache may grow to 20 GiB.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(PLUGIN_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
        ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${PLUGIN_CCACHE_LAUNCHER})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${PLUGIN_CCACHE_LAUNCHER})
    add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
endif()

# Every executable and module lands in one tree that mirrors the installation:
# bin/plugin, bin/modules/lib<name>.so.
set(PLUGIN_OUTPUT_DIR ${CMAKE_BINARY_DIR}/bin)
set(PLUGIN_MODULES_DIR ${PLUGIN_OUTPUT_DIR}/modules)
# The installation keeps the same shape under one folder of the prefix.
set(PLUGIN_INSTALL_DIR lib/orvalen-plugin CACHE STRING "Folder of the installed host, under the prefix")
# The compiled translation the host loads from its program folder.
set(PLUGIN_LOCALIZATION_FILE ${PLUGIN_OUTPUT_DIR}/localization.qm)
set(PLUGIN_TEST_PLUGINS_DIR ${CMAKE_BINARY_DIR}/test-plugins)
# The one interpreter of every Python process test: Debian's, which has python3-lxml, whatever
# else stands first on the PATH.
find_program(PLUGIN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# Where a failing test that plays a person leaves the host's log, the soft token's trace, its
# steps and pictures of the display.
set(PLUGIN_TEST_ARTEFACTS_DIR ${CMAKE_BINARY_DIR}/test-artefacts)

add_library(plugin_options INTERFACE)
add_library(plugin::options ALIAS plugin_options)
target_compile_options(plugin_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(plugin_options INTERFACE
    BOOST_LOG_DYN_LINK=1
    BOOST_ALL_NO_LIB=1
    OPENSSL_API_COMPAT=0x10100000L
    PLUGIN_VERSION="${PROJECT_VERSION}"
    PLUGIN_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    PLUGIN_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    PLUGIN_VERSION_PATCH=${PROJECT_VERSION_PATCH}
    PLUGIN_VERSION_TWEAK=${PROJECT_VERSION_TWEAK})
target_include_directories(plugin_options INTERFACE
    ${PROJECT_SOURCE_DIR}/libs
    ${PROJECT_SOURCE_DIR}/platform)
