# `cmake --install` and `cpack -G DEB`: the programs, the proxy module, the
# framework's interface headers (with os/p_os.h), the man pages and the bash
# completion, in the GNU layout:
#   bin/plexa-host, bin/mproxyctl
#   <libdir>/mproxy/mproxy.so           (Windows: bin/mproxy.dll, beside the host)
#   include/plexa/framework/*.h, include/plexa/os/p_os.h  (-I<prefix>/include/plexa)
#   share/man/man1/plexa-host.1, mproxyctl.1
#   share/bash-completion/completions/mproxyctl
#   share/doc/mproxy/
include(GNUInstallDirs)

set(MPROXY_MODULE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/mproxy")
if(WIN32)
  install(TARGETS mproxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
          LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
else()
  install(TARGETS mproxy LIBRARY DESTINATION ${MPROXY_MODULE_INSTALL_DIR} COMPONENT runtime)
endif()
if(TARGET plexa-host)
  install(TARGETS plexa-host mproxyctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(NOT WIN32)
    # The installed host finds the module by its place relative to the program.
    file(RELATIVE_PATH MPROXY_MODULE_FROM_BIN "/${CMAKE_INSTALL_BINDIR}" "/${MPROXY_MODULE_INSTALL_DIR}")
    target_compile_definitions(plexa-host PRIVATE MPROXY_INSTALLED_MODULE_DIR="${MPROXY_MODULE_FROM_BIN}")
  endif()
endif()

set(MPROXY_FRAMEWORK_HEADERS
  ${CMAKE_SOURCE_DIR}/framework/esb.h
  ${CMAKE_SOURCE_DIR}/framework/iknown.h
  ${CMAKE_SOURCE_DIR}/framework/packet.h
  ${CMAKE_SOURCE_DIR}/framework/plugin.h
  ${CMAKE_SOURCE_DIR}/framework/services.h)
install(FILES ${MPROXY_FRAMEWORK_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plexa/framework COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/os/p_os.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plexa/os COMPONENT dev)

# The man pages carry the version; the completion is installed as written.
foreach(page plexa-host mproxyctl)
  configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/tools/mproxyctl/completion/mproxyctl.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME mproxyctl COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/mproxyctl.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

set(CPACK_PACKAGE_NAME mproxy)
set(CPACK_PACKAGE_VENDOR "plexa")
set(CPACK_PACKAGE_CONTACT "mproxy developers <mproxy@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "plexa management proxy: the proxy module, plexa-host and mproxyctl")
set(CPACK_PACKAGE_DESCRIPTION
    "The management proxy plug-in of the plexa framework, the reference framework\n"
    "plexa-host that carries it, the operators' tool mproxyctl (with a\n"
    "Prometheus exporter), the framework's interface headers, man pages and\n"
    "bash completion.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The run-time libraries (cpp-httplib, the C++ runtime) from the programs'
# own dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus, bash-completion")
set(CPACK_STRIP_FILES ON)
include(CPack)
