# The console's assets (`mproxyctl serve`) built into mproxyctl: the page,
# its script and style, and Debian's dygraphs (libjs-dygraphs) for the plots,
# read at build time so that the page needs no network. Without dygraphs
# the console works with its tables alone and says the plots are not built in.
find_file(MPROXY_DYGRAPH_JS dygraph.min.js PATHS /usr/share/javascript/dygraphs NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(MPROXY_DYGRAPH_CSS dygraph.min.css PATHS /usr/share/javascript/dygraphs NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(console_dir ${CMAKE_CURRENT_SOURCE_DIR}/mproxyctl/console)
if(MPROXY_DYGRAPH_JS AND MPROXY_DYGRAPH_CSS)
  set(dygraph_js ${MPROXY_DYGRAPH_JS})
  set(dygraph_css ${MPROXY_DYGRAPH_CSS})
else()
  message(STATUS "libjs-dygraphs not found: the console is built without plots")
  set(dygraph_js ${console_dir}/no-plots.js)
  set(dygraph_css ${console_dir}/no-plots.css)
endif()
set(console_assets
  "/index.html|text/html|${console_dir}/index.html"
  "/console.js|text/javascript|${console_dir}/console.js"
  "/console.css|text/css|${console_dir}/console.css"
  "/dygraph.js|text/javascript|${dygraph_js}"
  "/dygraph.css|text/css|${dygraph_css}")
set(console_files)
foreach(asset IN LISTS console_assets)
  string(REGEX REPLACE "^.*\\|" "" file "${asset}")
  list(APPEND console_files ${file})
endforeach()
set(console_source ${CMAKE_CURRENT_BINARY_DIR}/console_assets.cc)
string(REPLACE ";" "," console_assets_arg "${console_assets}")
add_custom_command(
  OUTPUT ${console_source}
  COMMAND ${CMAKE_COMMAND} "-DASSETS=${console_assets_arg}" -DOUT=${console_source} -P ${console_dir}/embed.cmake
  DEPENDS ${console_files} ${console_dir}/embed.cmake
  COMMENT "Embedding the console's page and plots"
  VERBATIM)
list(APPEND CTL_SOURCES mproxyctl/cmd_serve.cc ${console_source})
