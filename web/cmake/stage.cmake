# Stages the web client beside salvo.js and salvo.wasm: the page, manifest,
# icons, the screens, pictures and clips, and the service worker with the list
# of every file and a version that changes whenever any of them does.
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
