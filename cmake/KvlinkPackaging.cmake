# Installation, the CMake package and pkg-config file, Windows version resources and CPack.
# Included once from the top CMakeLists.txt; every version comes from project(VERSION).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVLINK_SUMMARY "One-way messaging over TCP/IPv4")
set(KVLINK_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kvlink")
set(KVLINK_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}")

# Compresses `input` into `output` as Debian wants it (gzip -9n: no name, no time).
function(kvlink_gzip_for_debian input output)
  find_program(KVLINK_GZIP gzip REQUIRED)
  execute_process(COMMAND "${KVLINK_GZIP}" -9n -c "${input}"
    OUTPUT_FILE "${output}" RESULT_VARIABLE gzip_failed)
  if(gzip_failed)
    message(FATAL_ERROR "gzip could not compress ${input}")
  endif()
endfunction()

if(WIN32)
  enable_language(RC)
  # Compiled in an object library of its own, so the C++ warning flags never reach windres.
  function(kvlink_version_resource target file_name file_type description)
    set(KVLINK_RC_FILE_NAME "${file_name}")
    set(KVLINK_RC_FILE_TYPE "${file_type}")
    set(KVLINK_RC_DESCRIPTION "${description}")
    get_filename_component(KVLINK_RC_INTERNAL_NAME "${file_name}" NAME_WE)
    set(rc "${PROJECT_BINARY_DIR}/${target}_version.rc")
    configure_file("${KVLINK_TEMPLATES}/version.rc.in" "${rc}" @ONLY)
    add_library(${target}_version OBJECT "${rc}")
    target_link_libraries(${target} PRIVATE ${target}_version)
  endfunction()
  kvlink_version_resource(kvlink kvlink.dll VFT_DLL "kvlink messaging library")
else()
  # libkvlink.so -> libkvlink.so.MAJOR (the SONAME) -> libkvlink.so.MAJOR.MINOR.PATCH
  set_target_properties(kvlink PROPERTIES
    VERSION "${PROJECT_VERSION}"
    SOVERSION "${PROJECT_VERSION_MAJOR}")
endif()

# Components, one per Debian package: runtime (libkvlink0), development (libkvlink-dev), tool
# (kvlink), python (python3-kvlink). A plain `cmake --install` installs them all.
# One header holds the C++ interfaces and the C view; hosts write #include <kvlink.h>.
install(TARGETS kvlink EXPORT kvlinkTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/boundary/kvlink.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT development)
if(WIN32)
  # Other toolchains make their own import library from the .def, which fixes the ordinals.
  install(FILES "${PROJECT_SOURCE_DIR}/boundary/kvlink.def" DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT development)
  set(KVLINK_DOC_DIR .)
  set(KVLINK_PYTHON_DIR python)
else()
  set(KVLINK_DOC_DIR "${CMAKE_INSTALL_DOCDIR}")
  # Where Debian's python3 looks for packages that are not its own modules' copies.
  set(KVLINK_PYTHON_DIR "${CMAKE_INSTALL_LIBDIR}/python3/dist-packages")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${KVLINK_DOC_DIR}" COMPONENT tool)
# The documents beside the README, so that its links to docs/ hold in an installed copy too.
# A glob (sorted, looked at again by each build) rather than install(DIRECTORY), whose order is
# the file system's.
# The user's documents only: contributing.md and testing.md are about the source tree.
file(GLOB KVLINK_DOCS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
list(FILTER KVLINK_DOCS EXCLUDE REGEX "/(contributing|testing)\\.md$")
install(FILES ${KVLINK_DOCS} "${PROJECT_SOURCE_DIR}/docs/bench.png"
  DESTINATION "${KVLINK_DOC_DIR}/docs" COMPONENT tool)

# The Wireshark dissector with the tool: on Windows beside kvlink.exe, elsewhere in the folder
# Debian's Wireshark loads Lua plugins from for all users (`tshark -G folders`).
if(WIN32)
  set(KVLINK_WIRESHARK_DIR "${CMAKE_INSTALL_BINDIR}")
elseif(CMAKE_LIBRARY_ARCHITECTURE)
  set(KVLINK_WIRESHARK_DIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins")
else()
  set(KVLINK_WIRESHARK_DIR "lib/wireshark/plugins")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/tools/wireshark/kvlink.lua"
  DESTINATION "${KVLINK_WIRESHARK_DIR}" COMPONENT tool)

# The Python package, pure Python: on Windows kvlink.dll beside it; elsewhere it is told where
# the library lies relative to itself (_install_location.py), so that a prefix install or an
# unpacked .deb finds its own library without any variable, and then the system's search path.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/kvlink" DESTINATION "${KVLINK_PYTHON_DIR}"
  COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
if(WIN32)
  install(TARGETS kvlink RUNTIME DESTINATION "${KVLINK_PYTHON_DIR}/kvlink" COMPONENT python)
else()
  file(RELATIVE_PATH KVLINK_PYTHON_TO_LIBRARY "/prefix/${KVLINK_PYTHON_DIR}/kvlink"
    "/prefix/${CMAKE_INSTALL_LIBDIR}")
  file(WRITE "${PROJECT_BINARY_DIR}/python/_install_location.py"
    "\"\"\"Written at install: where the library lies, relative to this package.\"\"\"\n"
    "LIBRARY_DIR = \"${KVLINK_PYTHON_TO_LIBRARY}\"\n")
  install(FILES "${PROJECT_BINARY_DIR}/python/_install_location.py"
    DESTINATION "${KVLINK_PYTHON_DIR}/kvlink" COMPONENT python)
endif()

install(EXPORT kvlinkTargets NAMESPACE kvlink:: DESTINATION "${KVLINK_PACKAGE_DIR}"
  COMPONENT development)
configure_package_config_file("${KVLINK_TEMPLATES}/kvlinkConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/kvlinkConfig.cmake" INSTALL_DESTINATION "${KVLINK_PACKAGE_DIR}")
# The SONAME carries the major version, so the package promises the same compatibility.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kvlinkConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kvlinkConfig.cmake"
  "${PROJECT_BINARY_DIR}/kvlinkConfigVersion.cmake" DESTINATION "${KVLINK_PACKAGE_DIR}"
  COMPONENT development)

if(NOT WIN32)
  set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  string(REGEX REPLACE "[^/]+" ".." KVLINK_PC_PREFIX_FROM_PCDIR "${pc_dir}")
  configure_file("${KVLINK_TEMPLATES}/kvlink.pc.in" "${PROJECT_BINARY_DIR}/kvlink.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/kvlink.pc" DESTINATION "${pc_dir}" COMPONENT development)
endif()

# The command-line tool is declared in tools/, possibly after this file; look once all is read.
function(kvlink_package_tool)
  if(NOT TARGET kvlink_tool)
    return()
  endif()
  if(WIN32)
    kvlink_version_resource(kvlink_tool kvlink.exe VFT_APP "kvlink command-line tool")
  else()
    # Finds the library beside it wherever the tree is installed, not only in /usr.
    set_target_properties(kvlink_tool PROPERTIES
      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS kvlink_tool RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
  if(NOT WIN32)
    # The manual page, compressed as Debian installs them.
    configure_file("${PROJECT_SOURCE_DIR}/tools/kvlink.1" "${PROJECT_BINARY_DIR}/kvlink.1" @ONLY)
    kvlink_gzip_for_debian("${PROJECT_BINARY_DIR}/kvlink.1" "${PROJECT_BINARY_DIR}/kvlink.1.gz")
    install(FILES "${PROJECT_BINARY_DIR}/kvlink.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
      COMPONENT tool)
  endif()
endfunction()
cmake_language(DEFER CALL kvlink_package_tool)

# Consumer tests: install into a stage inside the build tree, then build hosts against it alone.
if(KVLINK_BUILD_TESTS)
  set(consumer_script "${PROJECT_SOURCE_DIR}/tests/consumer/run_consumer.cmake")
  set(stage "${PROJECT_BINARY_DIR}/stage")
  add_test(NAME package_install COMMAND "${CMAKE_COMMAND}" -DMODE=install
    "-DBUILD_DIR=${PROJECT_BINARY_DIR}" "-DSTAGE=${stage}" "-DVERSION=${PROJECT_VERSION}"
    "-DOBJDUMP=${CMAKE_OBJDUMP}" -P "${consumer_script}")
  set_tests_properties(package_install PROPERTIES FIXTURES_SETUP kvlink_stage)

  set(consumer_args "-DSTAGE=${stage}" "-DVERSION=${PROJECT_VERSION}"
    "-DGENERATOR=${CMAKE_GENERATOR}" "-DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
    "-DCXX=${CMAKE_CXX_COMPILER}")
  if(CMAKE_CROSSCOMPILING)
    list(APPEND consumer_args "-DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}"
      "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  add_test(NAME consumer_find_package COMMAND "${CMAKE_COMMAND}" -DMODE=find_package
    "-DWORK=${PROJECT_BINARY_DIR}/consumer-find-package" ${consumer_args} -P "${consumer_script}")
  set(consumer_tests consumer_find_package)
  if(NOT WIN32)
    find_program(KVLINK_PKG_CONFIG NAMES pkg-config pkgconf)
    add_test(NAME consumer_pkg_config COMMAND "${CMAKE_COMMAND}" -DMODE=pkg-config
      "-DWORK=${PROJECT_BINARY_DIR}/consumer-pkg-config" "-DPKG_CONFIG=${KVLINK_PKG_CONFIG}"
      ${consumer_args} -P "${consumer_script}")
    list(APPEND consumer_tests consumer_pkg_config)
  endif()
  set_tests_properties(${consumer_tests} PROPERTIES FIXTURES_REQUIRED kvlink_stage TIMEOUT 120)
endif()

set(KVLINK_PACKAGE_MAINTAINER "the kvlink developers <kvlink@example.org>" CACHE STRING
  "Maintainer of the Debian packages: a name and a mail address")
set(CPACK_PACKAGE_NAME kvlink)
set(CPACK_PACKAGE_VENDOR "the kvlink developers")
set(CPACK_PACKAGE_CONTACT "${KVLINK_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KVLINK_SUMMARY}")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "kvlink-${PROJECT_VERSION}-win64")
else()
  include(cmake/KvlinkDebian.cmake)
endif()
include(CPack)
