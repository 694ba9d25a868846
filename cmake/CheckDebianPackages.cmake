# cmake -DDEBS=<folder> -DVERSION=<x.y.z> -DWORK=<scratch folder> -P CheckDebianPackages.cmake
# What lintian does not check: the four packages are there, none depends on libzmq, and
# unpacked in place of /usr the tool runs, Debian's python3 imports the Python package, which
# finds the unpacked libkvlink.so.0 relative to itself and moves a frame over 127.0.0.1, and
# tshark lists the tool package's dissector among its plugins.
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

# No variable but PYTHONPATH (for the unpacked dist-packages): the tool finds its library by its
# RPATH, the Python package relative to where it is installed.
unset(ENV{LD_LIBRARY_PATH})
set(ENV{PYTHONPATH} "${root}/usr/lib/python3/dist-packages")
unset(ENV{KVLINK_LIBRARY})
run("${root}/usr/bin/kvlink" --version)
if(NOT run_output STREQUAL "kvlink ${VERSION}\n")
  message(FATAL_ERROR "the packaged tool says '${run_output}', not 'kvlink ${VERSION}'")
endif()
run(/usr/bin/python3 -s "${CMAKE_CURRENT_LIST_DIR}/debian/check_installed_python.py" "${root}")
message(STATUS "${run_output}")

# The dissector: in the tool's package, in the folder tshark names for all users' Lua plugins,
# and listed by `tshark -G plugins` from there (a HOME of its own, so no personal copy counts).
find_program(TSHARK tshark REQUIRED)
file(MAKE_DIRECTORY "${WORK}/home")
set(ENV{HOME} "${WORK}/home")
run("${TSHARK}" -G folders)
string(REGEX MATCH "Global Lua Plugins:[ \t]*([^\n]+)" found "${run_output}")
set(lua_dir "${CMAKE_MATCH_1}")
if(NOT lua_dir)
  message(FATAL_ERROR "tshark -G folders names no global Lua plugin folder:\n${run_output}")
endif()
run(dpkg-deb --contents "${DEBS}/kvlink_${VERSION}_amd64.deb")
if(NOT run_output MATCHES " \\.${lua_dir}/kvlink\\.lua\n")
  message(FATAL_ERROR "kvlink_${VERSION}_amd64.deb has no ${lua_dir}/kvlink.lua:\n${run_output}")
endif()
# The unpacked folder in place of the system's, in a mount namespace of this check's own.
find_program(UNSHARE unshare)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(UNSHARE AND uid STREQUAL "0")
  run("${UNSHARE}" --mount sh -c "mount --bind \"$1\" \"$2\" && \"$3\" -G plugins" sh
    "${root}${lua_dir}" "${lua_dir}" "${TSHARK}")
  if(NOT run_output MATCHES "kvlink\\.lua[ \t]+[^\n]*lua script[ \t]+${lua_dir}/kvlink\\.lua")
    message(FATAL_ERROR "tshark -G plugins does not list ${lua_dir}/kvlink.lua:\n${run_output}")
  endif()
  message(STATUS "kvlink_${VERSION}_amd64.deb: tshark lists ${lua_dir}/kvlink.lua")
else()
  message(STATUS
    "kvlink_${VERSION}_amd64.deb: holds ${lua_dir}/kvlink.lua (not root: tshark's list not tried)")
endif()
message(STATUS "debian packages: as expected")
