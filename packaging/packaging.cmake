# Installation layout and the Debian package.
include(GNUInstallDirs)

install(TARGETS notify-relay notify-relayctl RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config.json
        DESTINATION /etc/notify-relay
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/notify-relay.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/notify-relay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME notify-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relay of Rundeck job notifications to Telegram chats")
set(CPACK_PACKAGE_DESCRIPTION
    "Receives Rundeck webhook notifications on port 8181, checks them, and posts a short Markdown summary of each job execution through the Bot API to a Telegram chat, or to the chats and topics its routes choose.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "notify-relay maintainers <maintainers@notify-relay.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
