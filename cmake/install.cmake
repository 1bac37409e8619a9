# `cmake --install` and `cpack -G DEB` (packages mproxy and mproxy-dev): the
# programs, the proxy module, the framework's interface headers (with
# os/p_os.h, in mproxy-dev), the man pages and the bash completion, in the
# GNU layout:
#   bin/plexa-host, bin/mproxyctl
#   <libdir>/mproxy/mproxy.so           (Windows: bin/mproxy.dll, beside the host)
#   include/plexa/framework/*.h, include/plexa/os/p_os.h (and the
#   thread_annotations.h it includes)  (-I<prefix>/include/plexa)
#   share/man/man1/plexa-host.1.gz, mproxyctl.1.gz
#   share/bash-completion/completions/mproxyctl
#   share/doc/mproxy/ (and share/doc/mproxy-dev/: copyright, changelog.gz)
# On Windows `cpack` makes an NSIS installer and a ZIP: bin\ (mproxy.dll,
# plexa-host.exe, mproxyctl.exe), doc\, include\.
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
install(FILES ${CMAKE_SOURCE_DIR}/os/p_os.h ${CMAKE_SOURCE_DIR}/os/thread_annotations.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plexa/os COMPONENT dev)

# The man pages carry the version; the completion is installed as written.
# Windows has neither man nor bash completion: there the docs are the
# Markdown pages and the man pages' text.
foreach(page plexa-host mproxyctl)
  configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
endforeach()
if(WIN32)
  set(MPROXY_DOC_DIR doc)
  install(FILES ${CMAKE_BINARY_DIR}/man/plexa-host.1 ${CMAKE_BINARY_DIR}/man/mproxyctl.1
          DESTINATION ${MPROXY_DOC_DIR} COMPONENT runtime)
else()
  set(MPROXY_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
  include(${CMAKE_CURRENT_LIST_DIR}/deb_files.cmake)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/mproxyctl.md
              ${CMAKE_SOURCE_DIR}/docs/mproxyctl.schema.json
        DESTINATION ${MPROXY_DOC_DIR} COMPONENT runtime)

set(CPACK_PACKAGE_NAME mproxy)
set(CPACK_PACKAGE_VENDOR "plexa")
set(CPACK_PACKAGE_CONTACT "mproxy developers <mproxy@plexa.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plexa management proxy")
# One string: a CMake list would put ";" into the package's description.
set(CPACK_PACKAGE_DESCRIPTION "The management proxy plug-in of the plexa framework, the reference
framework plexa-host that carries it, and the operators' tool mproxyctl
(with a Prometheus exporter), with man pages, bash completion and a
systemd unit for hosts run as services.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "The plexa framework's interface headers (include/plexa), for building
plug-ins that plexa-host or another plexa framework loads. They need
nothing of the runtime package to compile.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Two packages: mproxy (the programs and the module) and mproxy-dev (the
# headers, architecture-independent).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME mproxy)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME mproxy-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
# The run-time libraries (cpp-httplib, the C++ runtime) from the programs'
# own dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus, bash-completion")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  # `cpack` makes the installer (NSIS, 64-bit: see cmake/nsis) and a ZIP of
  # the same files, both under C:\Program Files\mproxy (bin\, doc\, include\).
  set(CPACK_GENERATOR "NSIS;ZIP")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY mproxy)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_PACKAGE_NAME "mproxy ${PROJECT_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "mproxy ${PROJECT_VERSION}")
  list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/nsis)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
endif()
include(CPack)
