# cmake -DROOT=<source tree> -P CheckLayout.cmake
# Fails, naming each file and include, where the library folders break the layer rules of the
# docs/contributing.md: typed/ and plain/ include each other; a library file other than a unit test
# (*_test.cpp) includes test support (testing/, tests/); a library file outside platform/
# includes an OS header. A folder that does not exist is skipped.
cmake_minimum_required(VERSION 3.16)
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P CheckLayout.cmake")
endif()

set(library_folders boundary platform transport common typed plain content)
# The DLL entry point is a Windows contract of the library itself, not an OS facility.
set(os_header_allowed boundary/dll_main.cc)
set(os_header_regex
  "^(windows|winsock2|ws2tcpip|mswsock|objbase|process|pthread|unistd|poll|fcntl|netdb|dlfcn|sched|semaphore)\\.h$|^(sys|arpa|netinet)/")

set(violations "")
foreach(folder IN LISTS library_folders)
  if(NOT IS_DIRECTORY "${ROOT}/${folder}")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cc"
    "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.c")
  list(SORT files)
  foreach(file IN LISTS files)
    file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" path "${line}")
      set(where "${file} -> ${path}")
      if((folder STREQUAL "plain" AND path MATCHES "^typed/") OR
         (folder STREQUAL "typed" AND path MATCHES "^plain/"))
        list(APPEND violations "${where}: typed/ and plain/ share only through common/")
      endif()
      if(path MATCHES "(^|/)(testing|tests)/" AND NOT file MATCHES "_test\\.cpp$")
        list(APPEND violations "${where}: only unit tests (*_test.cpp) include test support")
      endif()
      string(TOLOWER "${path}" lower_path)
      if(NOT folder STREQUAL "platform" AND lower_path MATCHES "${os_header_regex}" AND
         NOT file IN_LIST os_header_allowed)
        list(APPEND violations "${where}: only platform/ includes OS headers")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(LENGTH violations count)
  string(REPLACE ";" "\n  " listed "${violations}")
  message(FATAL_ERROR "layout: ${count} include(s) break the layer rules:\n  ${listed}")
endif()
message(STATUS "layout: clean")
