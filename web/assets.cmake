# The files compiled into the program under their asset names, the minified client made by
# esbuild, and the generated source that holds them all. Included by the top CMakeLists.txt
# once libtavu exists.

set(TAVU_WEB ${CMAKE_SOURCE_DIR}/web)
set(TAVU_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)

# The browser libraries come from node_modules; install them when they are missing or do not
# match the lock file, so a plain CMake build works from a fresh clone. Once installed, the
# build needs no network.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json)
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/tools/npm_deps.sh
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  RESULT_VARIABLE TAVU_NPM_RESULT)
if(NOT TAVU_NPM_RESULT EQUAL 0)
  message(FATAL_ERROR "the browser libraries could not be installed (tools/npm_deps.sh); "
                      "node and npm are needed, and the npm registry once")
endif()

find_program(TAVU_ESBUILD esbuild PATHS ${TAVU_NODE_MODULES}/.bin NO_DEFAULT_PATH REQUIRED)

set(TAVU_GEN ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TAVU_GEN}/asset/js ${TAVU_GEN}/asset/css)

# The client is written as readable ES5 and shipped minified; esbuild refuses newer syntax,
# which the old browsers the page still serves could not run.
add_custom_command(
  OUTPUT ${TAVU_GEN}/asset/js/tavu.min.js
  COMMAND ${TAVU_ESBUILD} ${TAVU_WEB}/js/tavu.js --minify --target=es5 --charset=utf8 --log-level=warning
          --outfile=${TAVU_GEN}/asset/js/tavu.min.js
  DEPENDS ${TAVU_WEB}/js/tavu.js
  COMMENT "Minifying tavu.js")
add_custom_command(
  OUTPUT ${TAVU_GEN}/asset/js/viewer.min.js
  COMMAND ${TAVU_ESBUILD} ${TAVU_WEB}/js/viewer.js --minify --target=es5 --charset=utf8 --log-level=warning
          --outfile=${TAVU_GEN}/asset/js/viewer.min.js
  DEPENDS ${TAVU_WEB}/js/viewer.js
  COMMENT "Minifying viewer.js")
add_custom_command(
  OUTPUT ${TAVU_GEN}/asset/js/share.min.js
  COMMAND ${TAVU_ESBUILD} ${TAVU_WEB}/js/share.js --minify --target=es5 --charset=utf8 --log-level=warning
          --outfile=${TAVU_GEN}/asset/js/share.min.js
  DEPENDS ${TAVU_WEB}/js/share.js
  COMMENT "Minifying share.js")
add_custom_command(
  OUTPUT ${TAVU_GEN}/asset/css/viewer.min.css
  COMMAND ${TAVU_ESBUILD} ${TAVU_WEB}/css/viewer.css --minify --charset=utf8 --log-level=warning
          --outfile=${TAVU_GEN}/asset/css/viewer.min.css
  DEPENDS ${TAVU_WEB}/css/viewer.css
  COMMENT "Minifying viewer.css")
add_custom_command(
  OUTPUT ${TAVU_GEN}/asset/css/tavu.min.css
  COMMAND ${TAVU_ESBUILD} ${TAVU_WEB}/css/tavu.css --minify --charset=utf8 --log-level=warning
          --outfile=${TAVU_GEN}/asset/css/tavu.min.css
  DEPENDS ${TAVU_WEB}/css/tavu.css
  COMMENT "Minifying tavu.css")

set(NM ${TAVU_NODE_MODULES})
# Each entry is NAME=PATH. The libraries whose published copies have CRLF line ends (and, for
# jQuery 1.11.3, no source-map comment) are shipped exactly as those copies: -crlf and -nomap
# before an entry make the embedder rewrite the package's file that way; -nomap alone drops
# the comment of a map that is not shipped.
set(TAVU_ASSETS
  asset/api.html=${TAVU_WEB}/api.html
  asset/contact.html=${TAVU_WEB}/contact.html
  asset/donate.html=${TAVU_WEB}/donate.html
  asset/filelist.html=${TAVU_WEB}/filelist.html
  asset/index.html=${TAVU_WEB}/index.html
  asset/share.html=${TAVU_WEB}/share.html
  asset/share_password.html=${TAVU_WEB}/share_password.html
  asset/bootstrap/3.3.7/bootstrap.min.css=${NM}/bootstrap/dist/css/bootstrap.min.css
  -crlf asset/bootstrap/3.3.7/bootstrap.min.js=${NM}/bootstrap/dist/js/bootstrap.min.js
  asset/bootstrap/fonts/glyphicons-halflings-regular.eot=${NM}/bootstrap/dist/fonts/glyphicons-halflings-regular.eot
  -crlf asset/bootstrap/fonts/glyphicons-halflings-regular.svg=${NM}/bootstrap/dist/fonts/glyphicons-halflings-regular.svg
  asset/bootstrap/fonts/glyphicons-halflings-regular.ttf=${NM}/bootstrap/dist/fonts/glyphicons-halflings-regular.ttf
  asset/bootstrap/fonts/glyphicons-halflings-regular.woff=${NM}/bootstrap/dist/fonts/glyphicons-halflings-regular.woff
  asset/bootstrap/fonts/glyphicons-halflings-regular.woff2=${NM}/bootstrap/dist/fonts/glyphicons-halflings-regular.woff2
  asset/css/tavu.min.css=${TAVU_GEN}/asset/css/tavu.min.css
  asset/css/viewer.min.css=${TAVU_GEN}/asset/css/viewer.min.css
  asset/css/ie10-viewport-bug-workaround.css=${TAVU_WEB}/css/ie10-viewport-bug-workaround.css
  asset/images/alipayqr.png=${TAVU_WEB}/images/alipayqr.png
  asset/images/logo.ico=${TAVU_WEB}/images/logo.ico
  asset/images/shadow_light.png=${TAVU_WEB}/images/shadow_light.png
  asset/images/wechatqr.png=${TAVU_WEB}/images/wechatqr.png
  asset/jquery-confirm/3.3.4/jquery-confirm.min.css=${NM}/jquery-confirm/dist/jquery-confirm.min.css
  asset/jquery-confirm/3.3.4/jquery-confirm.min.js=${NM}/jquery-confirm/dist/jquery-confirm.min.js
  asset/js/tavu.min.js=${TAVU_GEN}/asset/js/tavu.min.js
  asset/js/viewer.min.js=${TAVU_GEN}/asset/js/viewer.min.js
  asset/js/share.min.js=${TAVU_GEN}/asset/js/share.min.js
  -crlf asset/js/clipboard.min.js=${NM}/clipboard/dist/clipboard.min.js
  asset/js/cookies.js=${TAVU_WEB}/js/cookies.js
  asset/js/html5shiv.js=${NM}/html5shiv/dist/html5shiv.min.js
  asset/js/ie-emulation-modes-warning.js=${TAVU_WEB}/js/ie-emulation-modes-warning.js
  asset/js/ie10-viewport-bug-workaround.js=${TAVU_WEB}/js/ie10-viewport-bug-workaround.js
  -nomap -crlf asset/js/jquery.min.1.11.3.js=${NM}/jquery1/dist/jquery.min.js
  -crlf asset/js/jquery.min.js=${NM}/jquery/dist/jquery.min.js
  asset/js/qrcode.min.js=${NM}/qrcodejs/qrcode.min.js
  asset/js/respond.js=${NM}/respond.js/dest/respond.min.js
  -nomap asset/js/tus.min.js=${NM}/tus-js-client/dist/tus.min.js)
foreach(icon audio.png cer.ico chm.ico dll.png excel.png exe.png folder.ico image.png ini.ico
             pdf.png ppt.png rar.png txt.ico unknown.png video.png word.png xml.ico)
  list(APPEND TAVU_ASSETS asset/icons/${icon}=${TAVU_WEB}/icons/${icon})
endforeach()

set(TAVU_ASSET_FILES)
foreach(entry ${TAVU_ASSETS})
  if(entry MATCHES "^-")
    continue()
  endif()
  string(REGEX REPLACE "^[^=]*=" "" file ${entry})
  list(APPEND TAVU_ASSET_FILES ${file})
endforeach()

# The embedder runs on the build machine; it links zlib only.
add_executable(tavu_embed ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(tavu_embed PRIVATE ZLIB::ZLIB)

add_custom_command(
  OUTPUT ${TAVU_GEN}/embedded_assets.cpp
  COMMAND tavu_embed ${TAVU_GEN}/embedded_assets.cpp ${TAVU_ASSETS}
  DEPENDS tavu_embed ${TAVU_ASSET_FILES}
  COMMENT "Embedding the web assets")
target_sources(libtavu PRIVATE ${TAVU_GEN}/embedded_assets.cpp)
