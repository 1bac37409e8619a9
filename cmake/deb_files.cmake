# The files of the GNU/Debian layout that Windows has no use for: man pages
# (gzipped, as man and lintian expect), bash completion, the package's
# copyright and changelog (one each per package), and the systemd unit.
find_program(MPROXY_GZIP gzip REQUIRED)
function(mproxy_gzip source target)
  # -n: no name or time stamp, so that the same input gives the same bytes.
  execute_process(COMMAND ${MPROXY_GZIP} -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endfunction()

foreach(page plexa-host mproxyctl)
  mproxy_gzip(${CMAKE_BINARY_DIR}/man/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/tools/mproxyctl/completion/mproxyctl.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME mproxyctl COMPONENT runtime)

configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
mproxy_gzip(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
foreach(component_and_package runtime:mproxy dev:mproxy-dev)
  string(REPLACE ":" ";" pair ${component_and_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The systemd unit, for the package's programs in /usr/bin; Debian 12 keeps
# units in /lib/systemd/system.
set(MPROXY_INSTALLED_BINDIR /usr/${CMAKE_INSTALL_BINDIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/plexa-host@.service.in
               ${CMAKE_BINARY_DIR}/packaging/plexa-host@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/plexa-host@.service DESTINATION /lib/systemd/system COMPONENT runtime)
