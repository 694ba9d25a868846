# The .deb files, split as Debian lays out a shared library: libkvlink0 (the library),
# libkvlink-dev (header, link, CMake and pkg-config files), kvlink (the tool) and
# python3-kvlink (the Python package). Each carries its copyright file and changelog, which
# only the packages install (a plain `cmake --install` leaves them out).
set(KVLINK_SONAME_PACKAGE "libkvlink${PROJECT_VERSION_MAJOR}")
set(KVLINK_DEBIAN "${PROJECT_BINARY_DIR}/debian")
set(KVLINK_DEBIAN_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/debian")

# The copyright file in Debian's machine-readable form, its licence text taken from LICENSE.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" license_lines)
list(GET license_lines 2 copyright_line)
string(REGEX REPLACE "^Copyright \\(c\\) " "" KVLINK_COPYRIGHT "${copyright_line}")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license_text)
string(REGEX REPLACE "^.*\n\n(Permission is hereby granted)" "\\1" license_text "${license_text}")
string(STRIP "${license_text}" license_text)
# Continuation lines start with a space; an empty line is written " .".
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " KVLINK_LICENSE_TEXT " ${license_text}")
configure_file("${KVLINK_DEBIAN_TEMPLATES}/copyright.in" "${KVLINK_DEBIAN}/copyright" @ONLY)

# A native package's changelog, compressed as Debian wants it.
configure_file("${KVLINK_DEBIAN_TEMPLATES}/changelog.in" "${KVLINK_DEBIAN}/changelog" @ONLY)
kvlink_gzip_for_debian("${KVLINK_DEBIAN}/changelog" "${KVLINK_DEBIAN}/changelog.gz")

# The shared library's control files: its symbols and the ldconfig trigger.
file(MAKE_DIRECTORY "${KVLINK_DEBIAN}/runtime")
configure_file("${KVLINK_DEBIAN_TEMPLATES}/symbols.in" "${KVLINK_DEBIAN}/runtime/symbols" @ONLY)
configure_file("${KVLINK_DEBIAN_TEMPLATES}/triggers" "${KVLINK_DEBIAN}/runtime/triggers" COPYONLY)

set(KVLINK_DEBIAN_PACKAGES
  "runtime|${KVLINK_SONAME_PACKAGE}"
  "development|libkvlink-dev"
  "tool|kvlink"
  "python|python3-kvlink")
foreach(entry IN LISTS KVLINK_DEBIAN_PACKAGES)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER "${component}" upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME "${package}")
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
  install(FILES "${KVLINK_DEBIAN}/copyright" "${KVLINK_DEBIAN}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool python)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KVLINK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the tool's libkvlink.so.0 in the build tree, by the symbols file above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(exact "(= ${PROJECT_VERSION})")
# Each package its own summary line, then its own paragraph, in lines short enough for dpkg's
# display (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION: the first line is the summary).
set(KVLINK_RUNTIME_SUMMARY "one-way messaging over TCP/IPv4 - shared library")
set(KVLINK_DEVELOPMENT_SUMMARY "one-way messaging over TCP/IPv4 - development files")
set(KVLINK_TOOL_SUMMARY "one-way messaging over TCP/IPv4 - tool and Wireshark dissector")
set(KVLINK_PYTHON_SUMMARY "one-way messaging over TCP/IPv4 - Python 3 package")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file, beside the symbols file, for packages built against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${KVLINK_DEBIAN}/runtime/symbols;${KVLINK_DEBIAN}/runtime/triggers")
string(JOIN "\n" CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "kvlink gives a host application one-way messages over TCP/IPv4: typed"
  "frames, filed by channel and sequence number for the host to read, and plain"
  "frames handed to a handler at once. This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${KVLINK_SONAME_PACKAGE} ${exact}")
string(JOIN "\n" CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "kvlink gives a host application one-way messages over TCP/IPv4. This package"
  "holds the header kvlink.h, the link libkvlink.so, the CMake package"
  "(find_package(kvlink)) and the pkg-config file.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${KVLINK_SONAME_PACKAGE} ${exact}")
string(JOIN "\n" CPACK_COMPONENT_TOOL_DESCRIPTION
  "kvlink demo, recv, send and bench: a demonstration, a server that prints the"
  "frames it receives, a client that sends files or lines as frames, and a"
  "benchmark beside a raw-TCP floor (and ZeroMQ when libzmq5 is installed);"
  "the Wireshark dissector kvlink.lua, in the folder Wireshark loads Lua"
  "plugins from for all users; the user documents.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${KVLINK_SONAME_PACKAGE} ${exact}")
string(JOIN "\n" CPACK_COMPONENT_PYTHON_DESCRIPTION
  "The Python package kvlink: typed and plain clients and servers and the"
  "content object over the library's C view with ctypes, pure Python.")

foreach(component IN ITEMS RUNTIME DEVELOPMENT TOOL PYTHON)
  set(CPACK_DEBIAN_${component}_DESCRIPTION
    "${KVLINK_${component}_SUMMARY}\n${CPACK_COMPONENT_${component}_DESCRIPTION}")
endforeach()
