# Registers the installed `plugin` with Chromium and Chrome as a native-messaging host: the
# install step writes the host manifest (absolute path of the program, allowed_origins with
# only the extension's id) into each browser's manifest folder and lists both manifests in
# install_manifest.txt, so that removing the listed files removes them too.
#
#   PLUGIN_HOST_NAME       the host name the extension connects to
#   PLUGIN_EXTENSION_ID    the extension's id (32 letters a-p); no manifest is written without it
#   PLUGIN_MANIFEST_SCOPE  "user" (~/.config/<browser>/NativeMessagingHosts), "system"
#                          (/etc/chromium/native-messaging-hosts, /etc/opt/chrome/...), or
#                          "auto": system when installing as root, else user

set(PLUGIN_HOST_NAME "com.velmor.plugin" CACHE STRING "Native-messaging host name")
set(PLUGIN_EXTENSION_ID "" CACHE STRING "Id of the browser extension allowed to start the host")
set(PLUGIN_MANIFEST_SCOPE "auto" CACHE STRING "Where the host manifest goes: user, system or auto")

if(NOT PLUGIN_HOST_NAME MATCHES "^[a-z0-9_]+(\\.[a-z0-9_]+)*$")
    message(FATAL_ERROR "PLUGIN_HOST_NAME \"${PLUGIN_HOST_NAME}\" is not a valid host name")
endif()
if(NOT PLUGIN_EXTENSION_ID STREQUAL "")
    string(LENGTH "${PLUGIN_EXTENSION_ID}" id_length)
    if(NOT id_length EQUAL 32 OR NOT PLUGIN_EXTENSION_ID MATCHES "^[a-p]+$")
        message(FATAL_ERROR "PLUGIN_EXTENSION_ID \"${PLUGIN_EXTENSION_ID}\" is not an extension "
                            "id: an id is exactly 32 letters a-p (small letters), this one has "
                            "${id_length} characters")
    endif()
endif()
if(NOT PLUGIN_MANIFEST_SCOPE MATCHES "^(auto|user|system)$")
    message(FATAL_ERROR "PLUGIN_MANIFEST_SCOPE must be auto, user or system")
endif()

install(CODE "
    set(host_name \"${PLUGIN_HOST_NAME}\")
    set(extension_id \"${PLUGIN_EXTENSION_ID}\")
    set(scope \"${PLUGIN_MANIFEST_SCOPE}\")
    set(program \"\${CMAKE_INSTALL_PREFIX}/${PLUGIN_INSTALL_DIR}/plugin\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/WriteNativeMessagingManifest.cmake\")
")
