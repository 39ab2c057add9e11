# Stages the web client beside salvo.js and salvo.wasm: the page, manifest,
# icons, the screens, pictures and clips, and the service worker with the list
# of every file and a version that changes whenever any of them does. Each
# text-like file gets a gzip copy "FILE.gz" beside it (gzip -9 -n, so the same
# file always gives the same bytes), which salvo-server sends to browsers that
# take gzip; the offline cache lists only the plain files, as the browser
# undoes the compression itself.
# Run with -DOUT=stage dir -DWEB=web source dir -DASSETS=assets dir.
file(COPY "${WEB}/index.html" "${WEB}/manifest.webmanifest" DESTINATION "${OUT}")
file(REMOVE_RECURSE "${OUT}/icons" "${OUT}/pictures" "${OUT}/clips" "${OUT}/screens")
file(GLOB icons "${WEB}/icons/*.png" "${WEB}/icons/*.svg")
file(COPY ${icons} DESTINATION "${OUT}/icons")
foreach(kind pictures clips screens)
  if(EXISTS "${ASSETS}/${kind}")
    file(COPY "${ASSETS}/${kind}" DESTINATION "${OUT}")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE "${OUT}" "${OUT}/*")
list(REMOVE_ITEM files "sw.js")
list(FILTER files EXCLUDE REGEX "\\.gz$")
# The screens are built into the program; their copies are for people.
list(FILTER files EXCLUDE REGEX "^screens/")
list(SORT files)
set(list "'./'")
set(digests "")
foreach(f ${files})
  file(MD5 "${OUT}/${f}" md5)
  string(APPEND digests "${f}:${md5};")
  string(APPEND list ", '${f}'")
endforeach()
string(MD5 version "${digests}")
string(SUBSTRING "${version}" 0 16 SALVO_WEB_VERSION)
set(SALVO_WEB_FILES "${list}")
configure_file("${WEB}/sw.js.in" "${OUT}/sw.js" @ONLY)

# A copy is replaced only when its bytes change, so its ETag stays the same
# across builds that leave the file alone.
find_program(GZIP gzip REQUIRED)
file(GLOB_RECURSE texts "${OUT}/*.js" "${OUT}/*.wasm" "${OUT}/*.html" "${OUT}/*.svg" "${OUT}/*.json"
     "${OUT}/*.webmanifest" "${OUT}/*.css")
foreach(f ${texts})
  execute_process(COMMAND "${GZIP}" -9 -n -c "${f}" OUTPUT_FILE "${f}.gz.new" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${f}")
  endif()
  file(COPY_FILE "${f}.gz.new" "${f}.gz" ONLY_IF_DIFFERENT)
  file(REMOVE "${f}.gz.new")
endforeach()
# Copies whose file has gone are dropped (salvo-server never sends those).
file(GLOB_RECURSE copies "${OUT}/*.gz")
foreach(gz ${copies})
  string(REGEX REPLACE "\\.gz$" "" plain "${gz}")
  if(NOT EXISTS "${plain}")
    file(REMOVE "${gz}")
  endif()
endforeach()
