# Install rules and the Debian package: `cmake --build build --target package` after a full
# build (scripts/build.sh) gives build/tarnwick-console_<version>_<arch>.deb. The web interface
# (build/static) and the /docs assets (build/docs-assets) are built by the scripts, not by
# CMake: installing without them fails rather than ship a console without its page.
#
# Layout: the server finds its files in the directory of its executable, so the program lives
# in /usr/lib/tarnwick-console with links to the architecture-independent files in
# /usr/share/tarnwick-console, and /usr/sbin/tarnwick-console links to it.
set(TC_PACKAGE_NAME tarnwick-console)
set(TC_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging)
set(TC_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/packaging)
set(TC_LIB_DIR usr/lib/${TC_PACKAGE_NAME})
set(TC_SHARE_DIR usr/share/${TC_PACKAGE_NAME})
set(TC_DOC_DIR usr/share/doc/${TC_PACKAGE_NAME})

# The links, made once here and installed as links.
set(TC_LINK_ROOT ${TC_PACKAGE_STAGE}/links)
file(MAKE_DIRECTORY ${TC_LINK_ROOT}/${TC_LIB_DIR} ${TC_LINK_ROOT}/usr/sbin)
foreach(link static docs-assets)
  file(CREATE_LINK ../../share/${TC_PACKAGE_NAME}/${link} ${TC_LINK_ROOT}/${TC_LIB_DIR}/${link} SYMBOLIC)
endforeach()
file(CREATE_LINK ../lib/${TC_PACKAGE_NAME}/${TC_PACKAGE_NAME} ${TC_LINK_ROOT}/usr/sbin/${TC_PACKAGE_NAME} SYMBOLIC)

# Debian wants the manual page and the changelog compressed, without a time stamp inside.
find_program(TC_GZIP gzip REQUIRED)
set(TC_COMPRESSED)
foreach(pair "tarnwick-console.8|tarnwick-console.8.gz" "changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${TC_PACKAGE_STAGE}/${target}
                     COMMAND ${TC_GZIP} -9n -c ${TC_PACKAGE_SOURCE}/${source} > ${TC_PACKAGE_STAGE}/${target}
                     DEPENDS ${TC_PACKAGE_SOURCE}/${source} VERBATIM)
  list(APPEND TC_COMPRESSED ${TC_PACKAGE_STAGE}/${target})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${TC_COMPRESSED})

install(TARGETS tarnwick-console RUNTIME DESTINATION ${TC_LIB_DIR})
install(DIRECTORY ${TC_LINK_ROOT}/ DESTINATION .)
install(DIRECTORY ${CMAKE_BINARY_DIR}/static ${CMAKE_BINARY_DIR}/docs-assets DESTINATION ${TC_SHARE_DIR})
# Debian 12 keeps system units in /lib (its lintian refuses them under /usr/lib) and user
# units in /usr/lib.
install(FILES ${TC_PACKAGE_SOURCE}/tarnwick-console@.service DESTINATION lib/systemd/system)
install(FILES ${TC_PACKAGE_SOURCE}/tarnwick-console.user.service DESTINATION usr/lib/systemd/user
        RENAME tarnwick-console.service)
# Readable by root only: the operator may put the API token in it (systemd reads it as root).
install(FILES ${TC_PACKAGE_SOURCE}/tarnwick-console.default DESTINATION etc/default RENAME tarnwick-console
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${TC_PACKAGE_STAGE}/tarnwick-console.8.gz DESTINATION usr/share/man/man8)
install(FILES ${TC_PACKAGE_SOURCE}/copyright ${TC_PACKAGE_STAGE}/changelog.gz DESTINATION ${TC_DOC_DIR})

# The control file lists the environment file as a conffile: an upgrade keeps the operator's edits.
file(WRITE ${TC_PACKAGE_STAGE}/control/conffiles "/etc/default/${TC_PACKAGE_NAME}\n")
foreach(script postinst prerm postrm)
  file(COPY ${TC_PACKAGE_SOURCE}/${script} DESTINATION ${TC_PACKAGE_STAGE}/control
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TC_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed 076de71b maintainers <maintainers@users.noreply.c-seed-076de71b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web console for a machine running the Tarnwick agent gateway")
set(CPACK_PACKAGE_DESCRIPTION "A server and its web interface through which an operator sets the model\n\
provider's API key, picks models, configures the gateway's channels, edits its\n\
configuration by JSONPath with every version kept in git, starts, stops and\n\
upgrades the gateway, manages the files of the home directory and opens a\n\
shell in the browser. Runs as a systemd service as the gateway's user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# git for the backup repository; libcurl is loaded at run time, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, libcurl4")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "npm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TC_PACKAGE_STAGE}/control/conffiles ${TC_PACKAGE_STAGE}/control/postinst
    ${TC_PACKAGE_STAGE}/control/prerm ${TC_PACKAGE_STAGE}/control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
