# Lays the page and the scripts out in the application bundle as the Mac does:
# SRC/ui -> DEST/ui and SRC/scripts -> DEST/scripts. Copies only what changed and
# removes files that no longer exist in the source. The page's npm tree and its
# manifests are not part of the bundle.
foreach(part ui scripts)
  set(from "${SRC}/${part}")
  set(to "${DEST}/${part}")
  if(NOT IS_DIRECTORY "${from}")
    file(REMOVE_RECURSE "${to}")
    continue()
  endif()
  file(MAKE_DIRECTORY "${to}")
  file(COPY "${from}/" DESTINATION "${to}"
    PATTERN node_modules EXCLUDE
    PATTERN package.json EXCLUDE
    PATTERN package-lock.json EXCLUDE)
  file(GLOB_RECURSE copied LIST_DIRECTORIES false RELATIVE "${to}" "${to}/*")
  foreach(f ${copied})
    if(NOT EXISTS "${from}/${f}")
      file(REMOVE "${to}/${f}")
    endif()
  endforeach()
endforeach()
