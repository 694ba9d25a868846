# cmake -DDEBS=<folder> -DVERSION=<x.y.z> -DWORK=<scratch folder> -P CheckDebianPackages.cmake
# What lintian does not check: the four packages are there, none depends on libzmq, and
# unpacked in place of /usr the tool runs and Debian's python3 imports the Python package,
# which finds libkvlink.so.0 on the library search path and moves a frame over 127.0.0.1.
cmake_minimum_required(VERSION 3.21)
foreach(input DEBS VERSION WORK)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "usage: cmake -DDEBS=<folder> -DVERSION=<x.y.z> -DWORK=<folder> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()
string(REGEX MATCH "^[0-9]+" major "${VERSION}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out
    ERROR_VARIABLE out TIMEOUT 120)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${failed}): ${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(root "${WORK}/root")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${root}")
foreach(deb IN ITEMS "libkvlink${major}_${VERSION}_amd64.deb" "libkvlink-dev_${VERSION}_amd64.deb"
                     "kvlink_${VERSION}_amd64.deb" "python3-kvlink_${VERSION}_all.deb")
  if(NOT EXISTS "${DEBS}/${deb}")
    message(FATAL_ERROR "${deb} is missing from ${DEBS}")
  endif()
  run(dpkg-deb --field "${DEBS}/${deb}" Depends)
  string(STRIP "${run_output}" depends)
  if(depends MATCHES "zmq")
    message(FATAL_ERROR "${deb} depends on libzmq: ${depends}")
  endif()
  message(STATUS "${deb}: depends on ${depends}")
  run(dpkg-deb --extract "${DEBS}/${deb}" "${root}")
endforeach()

set(ENV{LD_LIBRARY_PATH} "${root}/usr/lib")
set(ENV{PYTHONPATH} "${root}/usr/lib/python3/dist-packages")
unset(ENV{KVLINK_LIBRARY})
run("${root}/usr/bin/kvlink" --version)
if(NOT run_output STREQUAL "kvlink ${VERSION}\n")
  message(FATAL_ERROR "the packaged tool says '${run_output}', not 'kvlink ${VERSION}'")
endif()
run(/usr/bin/python3 -s "${CMAKE_CURRENT_LIST_DIR}/debian/check_installed_python.py" "${root}")
message(STATUS "${run_output}")
message(STATUS "debian packages: as expected")
