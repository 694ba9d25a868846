# cmake -DWORK=<empty folder> -P CheckLayoutTest.cmake
# Runs CheckLayout.cmake over small trees written here: one that keeps every rule must pass,
# and each tree that breaks one rule once must fail and name the offending include.
cmake_minimum_required(VERSION 3.16)
if(NOT DEFINED WORK)
  message(FATAL_ERROR "usage: cmake -DWORK=<folder> -P CheckLayoutTest.cmake")
endif()
set(check "${CMAKE_CURRENT_LIST_DIR}/CheckLayout.cmake")

# Writes tree <name> with the given "path|include" files and runs the check over it.
function(run_check name expect_failure expected_text)
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 include)
    file(WRITE "${root}/${path}" "// fixture\n#include ${include}\nint x;\n")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOT=${root}" -P "${check}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(ok TRUE)
  if(expect_failure AND result EQUAL 0)
    set(ok FALSE)
  elseif(NOT expect_failure AND NOT result EQUAL 0)
    set(ok FALSE)
  elseif(NOT expected_text STREQUAL "")
    string(FIND "${out}" "${expected_text}" at)
    if(at EQUAL -1)
      set(ok FALSE)
    endif()
  endif()
  if(NOT ok)
    if(expect_failure)
      set(wanted "a failure")
    else()
      set(wanted "a pass")
    endif()
    message(SEND_ERROR "case ${name}: exit ${result}; wanted ${wanted} that says "
      "\"${expected_text}\":\n${out}")
  else()
    message(STATUS "case ${name}: as expected")
  endif()
endfunction()

# What the rules allow, with no common/ folder at all.
run_check(clean FALSE "layout: clean"
  "platform/socket_posix.cc|<sys/socket.h>"
  "platform/socket_win32.cc|<winsock2.h>"
  "platform/socket_test.cpp|\"testing/loopback.h\""
  "plain/socket_server_test.cpp|\"testing/loopback.h\""
  "plain/socket_server.cc|\"transport/messenger.h\""
  "typed/typed_server.cc|<cstdint>"
  "boundary/dll_main.cc|<windows.h>"
  "tests/host_c_test.c|<dlfcn.h>"
  "tools/console_posix.cpp|<signal.h>")
run_check(plain_includes_typed TRUE "plain/socket_server.cc -> typed/block_pool.h"
  "plain/socket_server.cc|\"typed/block_pool.h\"")
run_check(typed_includes_plain TRUE "typed/typed_server.h -> plain/plain_frame.h"
  "typed/typed_server.h|\"plain/plain_frame.h\"")
run_check(library_includes_testing TRUE "transport/messenger.cc -> testing/loopback.h"
  "transport/messenger.cc|\"testing/loopback.h\"")
run_check(library_header_includes_tests TRUE "common/core.h -> tests/library_loader.h"
  "common/core.h|\"tests/library_loader.h\"")
run_check(relative_tests_include TRUE "content/content.cc -> ../tests/x.h"
  "content/content.cc|\"../tests/x.h\"")
run_check(posix_header_outside_platform TRUE "transport/messenger_poll.cc -> sys/socket.h"
  "transport/messenger_poll.cc|<sys/socket.h>")
run_check(pthread_outside_platform TRUE "typed/block_pool.cc -> pthread.h"
  "typed/block_pool.cc|<pthread.h>")
run_check(windows_header_any_case TRUE "content/content.h -> Windows.h"
  "content/content.h|<Windows.h>")
run_check(unit_test_os_header TRUE "plain/plain_frame_test.cpp -> unistd.h"
  "plain/plain_frame_test.cpp|<unistd.h>")
