# Lays the page, the scripts and the icons out in the application bundle as the Mac
# does: SRC/<part> -> DEST/<part> for ui, scripts and icons. Copies only what changed and
# removes files that no longer exist in the source. The page's npm tree and its
# manifests are not part of the bundle; what the page takes from npm is listed under
# "veltoBundle" in SRC/ui/package.json and produced here:
#   "fonts":  font-face style sheets of npm packages; their font files go to
#             DEST/ui/fonts/files and their rules, pointed there, into DEST/ui/fonts/fonts.css
#   "vendor": bundle file name -> file of an npm package, copied into DEST/ui/vendor

cmake_policy(VERSION 3.25)

# Copies `from` to `to` when the content differs, so unchanged files keep their time.
function(copy_if_changed from to)
  if(NOT EXISTS "${from}")
    message(FATAL_ERROR "${from} is missing: run scripts/deps to install the page's npm packages")
  endif()
  get_filename_component(dir "${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${from}" "${to}" ONLY_IF_DIFFERENT)
endfunction()

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# Produces the fonts and vendor files; sets `produced` to their paths relative to `to`.
function(bundle_npm_files ui to)
  set(produced "")
  set(manifest "${ui}/package.json")
  if(NOT EXISTS "${manifest}")
    set(produced "" PARENT_SCOPE)
    return()
  endif()
  file(READ "${manifest}" pkg)
  set(modules "${ui}/node_modules")

  string(JSON nfonts ERROR_VARIABLE no_fonts LENGTH "${pkg}" veltoBundle fonts)
  set(css "")
  if(NOT no_fonts AND nfonts GREATER 0)
    math(EXPR last "${nfonts} - 1")
    foreach(i RANGE ${last})
      string(JSON sheet GET "${pkg}" veltoBundle fonts ${i})
      set(sheet_path "${modules}/${sheet}")
      if(NOT EXISTS "${sheet_path}")
        message(FATAL_ERROR "${sheet_path} is missing: run scripts/deps to install the page's npm packages")
      endif()
      get_filename_component(sheet_dir "${sheet_path}" DIRECTORY)
      file(READ "${sheet_path}" text)
      string(REGEX MATCHALL "url\\(\\./files/[^)]+\\)" refs "${text}")
      foreach(ref ${refs})
        string(REGEX REPLACE "^url\\(\\./files/([^)]+)\\)$" "\\1" name "${ref}")
        copy_if_changed("${sheet_dir}/files/${name}" "${to}/fonts/files/${name}")
        list(APPEND produced "fonts/files/${name}")
      endforeach()
      string(REPLACE "url(./files/" "url(files/" text "${text}")
      string(APPEND css "/* ${sheet} */\n${text}\n")
    endforeach()
    write_if_changed("${to}/fonts/fonts.css" "${css}")
    list(APPEND produced "fonts/fonts.css")
  endif()

  string(JSON nvendor ERROR_VARIABLE no_vendor LENGTH "${pkg}" veltoBundle vendor)
  if(NOT no_vendor AND nvendor GREATER 0)
    math(EXPR last "${nvendor} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${pkg}" veltoBundle vendor ${i})
      string(JSON source GET "${pkg}" veltoBundle vendor "${name}")
      copy_if_changed("${modules}/${source}" "${to}/vendor/${name}")
      list(APPEND produced "vendor/${name}")
    endforeach()
  endif()
  set(produced "${produced}" PARENT_SCOPE)
endfunction()

foreach(part ui scripts icons)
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
  set(produced "")
  if(part STREQUAL "ui")
    bundle_npm_files("${from}" "${to}")
  endif()
  file(GLOB_RECURSE copied LIST_DIRECTORIES false RELATIVE "${to}" "${to}/*")
  foreach(f ${copied})
    if(NOT EXISTS "${from}/${f}" AND NOT f IN_LIST produced)
      file(REMOVE "${to}/${f}")
    endif()
  endforeach()
endforeach()

# The sign-in page's default server is a build setting: the first built-in API base.
if(DEFAULT_SERVER AND EXISTS "${DEST}/ui/main.js")
  file(READ "${DEST}/ui/main.js" page)
  string(REGEX REPLACE "const DEFAULT_SERVER = '[^']*';" "const DEFAULT_SERVER = '${DEFAULT_SERVER}';" page "${page}")
  write_if_changed("${DEST}/ui/main.js" "${page}")
endif()
