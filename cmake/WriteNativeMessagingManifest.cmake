# Install-time half of NativeMessagingManifest.cmake: expects host_name, extension_id, scope
# and program (the program's final absolute path, without DESTDIR).

if(extension_id STREQUAL "")
    message(WARNING "PLUGIN_EXTENSION_ID is not set: no native-messaging manifest installed")
    return()
endif()
if(NOT IS_ABSOLUTE "${program}")
    get_filename_component(program "${program}" ABSOLUTE)
endif()

if(scope STREQUAL "auto")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL "0")
        set(scope system)
    else()
        set(scope user)
    endif()
endif()

if(scope STREQUAL "system")
    set(folders /etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts)
else()
    if(DEFINED ENV{XDG_CONFIG_HOME} AND NOT "$ENV{XDG_CONFIG_HOME}" STREQUAL "")
        set(config_home "$ENV{XDG_CONFIG_HOME}")
    else()
        set(config_home "$ENV{HOME}/.config")
    endif()
    set(folders "${config_home}/chromium/NativeMessagingHosts"
                "${config_home}/google-chrome/NativeMessagingHosts")
endif()

# `text` as a JSON string: quotes, backslashes and control characters escaped.
function(json_string out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(digits 0123456789abcdef)
    foreach(code RANGE 1 31)
        string(ASCII ${code} character)
        math(EXPR low "${code} % 16")
        math(EXPR high "${code} / 16")
        string(SUBSTRING "${digits}" ${low} 1 low)
        string(REPLACE "${character}" "\\u00${high}${low}" text "${text}")
    endforeach()
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

json_string(program_json "${program}")
set(manifest "{
    \"name\": \"${host_name}\",
    \"description\": \"Signing host\",
    \"path\": ${program_json},
    \"type\": \"stdio\",
    \"allowed_origins\": [\"chrome-extension://${extension_id}/\"]
}
")
foreach(folder IN LISTS folders)
    set(file "$ENV{DESTDIR}${folder}/${host_name}.json")
    message(STATUS "Installing: ${file}")
    file(WRITE "${file}" "${manifest}")
    file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # Listed in install_manifest.txt with the installed files, as they are: without DESTDIR.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${folder}/${host_name}.json")
endforeach()
