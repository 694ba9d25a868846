# Drives the consumer checks against an installed kvlink; run by ctest as cmake -P.
#   MODE=install       installs BUILD_DIR into STAGE and checks the library's version marks
#   MODE=find_package  configures, builds and runs this folder's project against STAGE
#   MODE=pkg-config    compiles main.cpp with the flags of STAGE's kvlink.pc, runs it
# Other inputs: VERSION, WORK (scratch folder), GENERATOR, MAKE_PROGRAM, CXX, TOOLCHAIN and
# EMULATOR (Windows), OBJDUMP, PKG_CONFIG.
cmake_minimum_required(VERSION 3.21)
set(source "${CMAKE_CURRENT_LIST_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed TIMEOUT 300)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${failed}): ${command}")
  endif()
endfunction()

function(run_consumer program)
  # A Read that never returns would hang; the time-out turns that into a failure.
  execute_process(COMMAND ${EMULATOR} "${program}" RESULT_VARIABLE failed TIMEOUT 120)
  if(failed)
    message(FATAL_ERROR "${program} failed: ${failed}")
  endif()
endfunction()

string(REGEX MATCH "^[0-9]+" major "${VERSION}")

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE "${STAGE}")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}")
  if(EXISTS "${STAGE}/bin/kvlink.dll")
    # Only plain words: a stray '[' among the other strings would fuse the list into one item.
    file(STRINGS "${STAGE}/bin/kvlink.dll" marks ENCODING UTF-16LE REGEX "^[A-Za-z0-9.]+$")
    foreach(wanted IN ITEMS FileVersion ProductVersion "${VERSION}" kvlink)
      if(NOT wanted IN_LIST marks)
        message(FATAL_ERROR "kvlink.dll's version resource lacks \"${wanted}\"")
      endif()
    endforeach()
  else()
    execute_process(COMMAND "${OBJDUMP}" -p "${STAGE}/lib/libkvlink.so" OUTPUT_VARIABLE dump)
    if(NOT dump MATCHES "SONAME +libkvlink\\.so\\.${major}\n")
      message(FATAL_ERROR "libkvlink.so lacks the SONAME libkvlink.so.${major}")
    endif()
  endif()
elseif(MODE STREQUAL "find_package")
  file(REMOVE_RECURSE "${WORK}")
  set(configure "${CMAKE_COMMAND}" -S "${source}" -B "${WORK}" -G "${GENERATOR}"
      "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" -DCMAKE_BUILD_TYPE=Release
      "-DKVLINK_EXPECTED_VERSION=${VERSION}")
  if(TOOLCHAIN)
    # The toolchain confines package searches to the MinGW root, so name the package folder.
    list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}"
         "-Dkvlink_DIR=${STAGE}/lib/cmake/kvlink")
  else()
    list(APPEND configure "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${STAGE}")
  endif()
  run(${configure})
  # Found in the stage, not in some copy installed on this machine.
  file(STRINGS "${WORK}/CMakeCache.txt" found REGEX "^kvlink_DIR:")
  string(REGEX REPLACE "^kvlink_DIR:[A-Z]+=" "" found "${found}")
  if(NOT found STREQUAL "${STAGE}/lib/cmake/kvlink")
    message(FATAL_ERROR "kvlink was found elsewhere: ${found}")
  endif()
  run("${CMAKE_COMMAND}" --build "${WORK}")
  if(TOOLCHAIN)
    run_consumer("${WORK}/kvlink_consumer.exe")
  else()
    run_consumer("${WORK}/kvlink_consumer")
  endif()
elseif(MODE STREQUAL "pkg-config")
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is not installed (Debian package pkgconf)")
  endif()
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  # Only the stage's .pc files, so a system-wide kvlink.pc cannot stand in for ours.
  set(ENV{PKG_CONFIG_LIBDIR} "${STAGE}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  execute_process(COMMAND "${PKG_CONFIG}" --modversion kvlink OUTPUT_VARIABLE found_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT found_version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config gives kvlink version \"${found_version}\", not ${VERSION}")
  endif()
  foreach(query cflags libs)
    execute_process(COMMAND "${PKG_CONFIG}" --${query} kvlink OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "pkg-config --${query} kvlink failed")
    endif()
    separate_arguments(${query} UNIX_COMMAND "${flags}")
  endforeach()
  execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir kvlink OUTPUT_VARIABLE libdir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  run("${CXX}" -std=c++17 -Wall -Wextra -Werror ${cflags} "${source}/main.cpp" -o
      "${WORK}/kvlink_consumer" ${libs} "-Wl,-rpath,${libdir}")
  run_consumer("${WORK}/kvlink_consumer")
else()
  message(FATAL_ERROR "unknown MODE \"${MODE}\"")
endif()
