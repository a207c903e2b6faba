# Install rules and CPack: a Debian package on Linux (`cmake --build build --target package`),
# a zip of Oskel.exe with a sample config and a README from the mingw build.
set(CPACK_PACKAGE_NAME oskel)
set(CPACK_PACKAGE_VENDOR "Oskel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A release sets the real address; .invalid says that this one is none.
set(OSKEL_PACKAGE_CONTACT "Oskel developers <oskel@oskel.invalid>" CACHE STRING
    "Maintainer of the packages (name <address>)")
set(CPACK_PACKAGE_CONTACT ${OSKEL_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "endpoint telemetry sensor (service Oskel_Travune)")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(OSKEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  install(TARGETS oskel RUNTIME DESTINATION .)
  # Notepad and `type` want CR LF.
  configure_file(${OSKEL_PACKAGING_DIR}/windows/oskel.conf ${PROJECT_BINARY_DIR}/zip/oskel.conf
                 @ONLY NEWLINE_STYLE CRLF)
  set(OSKEL_VERSION_TEXT ${PROJECT_VERSION})
  configure_file(${OSKEL_PACKAGING_DIR}/windows/README.txt ${PROJECT_BINARY_DIR}/zip/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/zip/oskel.conf ${PROJECT_BINARY_DIR}/zip/README.txt
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Oskel-${PROJECT_VERSION}-win64)
  # The zip holds one folder named like the file.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS oskel oskel-collector RUNTIME DESTINATION bin)
  set(OSKEL_EXEC_START "/usr/bin/oskel run --config /etc/oskel/oskel.conf")
  configure_file(${OSKEL_PACKAGING_DIR}/linux/Oskel_Travune.service.in
                 ${PROJECT_BINARY_DIR}/deb/Oskel_Travune.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/deb/Oskel_Travune.service DESTINATION /lib/systemd/system)
  install(FILES ${OSKEL_PACKAGING_DIR}/linux/oskel.conf DESTINATION /etc/oskel)
  install(FILES ${OSKEL_PACKAGING_DIR}/linux/copyright DESTINATION share/doc/oskel)
  install(FILES ${OSKEL_PACKAGING_DIR}/linux/lintian-overrides DESTINATION share/lintian/overrides
          RENAME oskel)
  # Debian wants a changelog in the documentation folder, gzip -9n.
  set(OSKEL_CHANGELOG ${PROJECT_BINARY_DIR}/deb/changelog)
  string(TIMESTAMP OSKEL_BUILD_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${OSKEL_CHANGELOG}
       "oskel (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Built from the Oskel source tree with CPack.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${OSKEL_BUILD_DATE}\n")
  # -k: the written changelog stays, so a clean build can make its .gz again.
  add_custom_command(OUTPUT ${OSKEL_CHANGELOG}.gz
                     COMMAND gzip -9nkf ${OSKEL_CHANGELOG}
                     DEPENDS ${OSKEL_CHANGELOG} ${PROJECT_SOURCE_DIR}/CMakeLists.txt VERBATIM)
  add_custom_target(oskel_changelog ALL DEPENDS ${OSKEL_CHANGELOG}.gz)
  install(FILES ${OSKEL_CHANGELOG}.gz DESTINATION share/doc/oskel)
  # The man pages, written from the README's command and settings tables (tools/manpages.sh).
  set(OSKEL_MAN_DIR ${PROJECT_BINARY_DIR}/man)
  add_custom_command(
    OUTPUT ${OSKEL_MAN_DIR}/oskel.8.gz ${OSKEL_MAN_DIR}/oskel-collector.1.gz
    COMMAND sh ${PROJECT_SOURCE_DIR}/tools/manpages.sh ${PROJECT_SOURCE_DIR}/README.md
            ${OSKEL_MAN_DIR} ${PROJECT_VERSION}
    COMMAND gzip -9nf ${OSKEL_MAN_DIR}/oskel.8 ${OSKEL_MAN_DIR}/oskel-collector.1
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/manpages.sh ${PROJECT_SOURCE_DIR}/README.md VERBATIM)
  add_custom_target(oskel_manpages ALL DEPENDS ${OSKEL_MAN_DIR}/oskel.8.gz
                                               ${OSKEL_MAN_DIR}/oskel-collector.1.gz)
  install(FILES ${OSKEL_MAN_DIR}/oskel.8.gz DESTINATION share/man/man8)
  install(FILES ${OSKEL_MAN_DIR}/oskel-collector.1.gz DESTINATION share/man/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The synopsis line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the long text.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Oskel watches process starts and ends and file writes,
reads, creations and deletions (fanotify, the netlink proc connector), stores
each event in a local SQLite database, completes file events with hashes and
file facts, and posts completed events in batches to an HTTP collector. The
service Oskel_Travune reads /etc/oskel/oskel.conf; oskel-collector is a small
collector to try it against.")
  # Runtime dependencies: what dpkg-shlibdeps finds in the binaries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${OSKEL_PACKAGING_DIR}/linux/conffiles ${OSKEL_PACKAGING_DIR}/linux/postinst
      ${OSKEL_PACKAGING_DIR}/linux/prerm ${OSKEL_PACKAGING_DIR}/linux/postrm)
endif()

include(CPack)
