# Install-time half of NativeMessagingManifest.cmake: expects host_name, extension_id, scope
# and program (the program's final absolute path, without DESTDIR).

if(NOT extension_id)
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

set(manifest "{
    \"name\": \"${host_name}\",
    \"description\": \"Signing host\",
    \"path\": \"${program}\",
    \"type\": \"stdio\",
    \"allowed_origins\": [\"chrome-extension://${extension_id}/\"]
}
")
foreach(folder IN LISTS folders)
    set(file "$ENV{DESTDIR}${folder}/${host_name}.json")
    message(STATUS "Installing: ${file}")
    file(WRITE "${file}" "${manifest}")
    file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
