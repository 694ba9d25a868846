# GoogleTest from Debian's sources, built with this project's compiler (native or MinGW); a
# native build without the sources takes an installed GoogleTest (libgtest-dev) instead.
set(KVLINK_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
if(EXISTS "${KVLINK_GTEST_SOURCE}/CMakeLists.txt")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${KVLINK_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
elseif(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: neither sources at ${KVLINK_GTEST_SOURCE} nor an "
      "installed package; install Debian's googletest, or configure with -DKVLINK_BUILD_TESTS=OFF")
  endif()
  message(STATUS "GoogleTest: the installed package (${GTEST_LIBRARIES})")
else()
  message(FATAL_ERROR "GoogleTest sources not found at ${KVLINK_GTEST_SOURCE}: the cross build "
    "compiles them itself; install Debian's googletest, or configure with -DKVLINK_BUILD_TESTS=OFF")
endif()

# kvlink_test(NAME SOURCES...): a GoogleTest program over the library's code, one ctest entry.
# Under Wine each process start costs time, so a program is one test rather than one per case.
function(kvlink_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kvlink_testing GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${KVLINK_WARNINGS})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  # A hang fails within a minute: each program runs in under 5 s on 2 cores, under Wine too.
  # Programs that run longer set their own limit, a few times their time under Wine.
  set_tests_properties(${name} PROPERTIES TIMEOUT 60)
endfunction()
