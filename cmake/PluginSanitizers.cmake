# Sanitizer and fuzzing builds (clang only).
#
#   PLUGIN_SANITIZE  "" (none), "address,undefined" or "thread": every target of the tree is
#                    compiled and linked with these sanitizers. The runtime is the shared one,
#                    so the Qt modules (linked with --no-undefined) resolve it too; for
#                    "thread" it is the static one in each executable (see below).
#   PLUGIN_FUZZ      ON builds the libFuzzer targets of fuzz/ (address and undefined
#                    sanitizers, coverage on every library they link).

set(PLUGIN_SANITIZE "" CACHE STRING "Sanitizers for the whole tree: address,undefined or thread")
option(PLUGIN_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(PLUGIN_SANITIZE OR PLUGIN_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "PLUGIN_SANITIZE and PLUGIN_FUZZ need clang (CXX=clang++)")
    endif()
    # A report names the line; undefined behaviour stops the test that meets it. vptr is left
    # out: the modules keep their own hidden type information, so its check would misfire
    # on every object that crosses a module's boundary.
    # Ninja compiles in the top build folder: the list is named relative to it, so that
    # ccache hits what a clone in another folder compiled (it does not rewrite this option).
    set(ignorelist ${PROJECT_SOURCE_DIR}/scripts/sanitizers/ignorelist.txt)
    if(CMAKE_GENERATOR MATCHES "Ninja")
        file(RELATIVE_PATH ignorelist ${CMAKE_BINARY_DIR} ${ignorelist})
    endif()
    add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all -fno-sanitize=vptr
        -fsanitize-ignorelist=${ignorelist})
endif()

if(PLUGIN_SANITIZE AND PLUGIN_FUZZ)
    message(FATAL_ERROR "PLUGIN_FUZZ builds its own sanitizers: leave PLUGIN_SANITIZE empty")
endif()
if(PLUGIN_SANITIZE OR PLUGIN_FUZZ)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
        OUTPUT_VARIABLE clang_resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(PLUGIN_SANITIZE)
    if(NOT PLUGIN_SANITIZE MATCHES "^(address,undefined|address|undefined|thread)$")
        message(FATAL_ERROR "PLUGIN_SANITIZE must be address,undefined or thread")
    endif()
    add_compile_options(-fsanitize=${PLUGIN_SANITIZE})
    if(PLUGIN_SANITIZE STREQUAL "thread")
        # ThreadSanitizer's shared runtime (clang 14) crashes before main on this system, so
        # each executable holds the static one and exports it to the libraries it loads.
        # Those leave the runtime's symbols undefined: -z undefs, placed after the targets'
        # own --no-undefined, allows that in this build only.
        add_link_options(-fsanitize=thread)
        link_libraries(-Wl,-z,undefs)
    else()
        add_link_options(-fsanitize=${PLUGIN_SANITIZE} -shared-libsan
            -Wl,-rpath,${clang_resource_dir}/lib/linux)
    endif()
elseif(PLUGIN_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
    add_link_options(-fsanitize=address,undefined -shared-libsan
        -Wl,-rpath,${clang_resource_dir}/lib/linux)
endif()
