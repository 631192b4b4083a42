# The thread tests of the Win32-style primitives once more under ThreadSanitizer, inside the
# normal test build: only qvmswin and tests/qvmswin are compiled a second time (label "tsan").
# The whole tree under ThreadSanitizer is the tsan preset (scripts/tsan.sh).
if(VK_TSAN OR NOT VK_SANITIZE)
  return()
endif()
file(GLOB _tsan_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/qvmswin/*.cpp ${CMAKE_SOURCE_DIR}/tests/qvmswin/*.cpp)
if(NOT _tsan_srcs)
  return()
endif()
add_executable(tsan_qvmswin ${_tsan_srcs})
# Replace the tree's AddressSanitizer options: the two sanitizers do not mix.
set_property(TARGET tsan_qvmswin PROPERTY COMPILE_OPTIONS
  -Wall -Wextra -finput-charset=UTF-8 -fexec-charset=ISO-8859-2 -fsanitize=thread -O1 -g)
set_property(TARGET tsan_qvmswin PROPERTY LINK_OPTIONS -fsanitize=thread)
target_link_libraries(tsan_qvmswin PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
# A kernel with more address-space randomization than this ThreadSanitizer knows makes it stop
# with "unexpected memory mapping": run it again without randomization then.
add_test(NAME tsan_qvmswin
  COMMAND sh -c "out=$(\"$0\" --gtest_brief=1 2>&1); rc=$?; case \"$out\" in *'unexpected memory mapping'*) exec setarch \"$(uname -m)\" -R \"$0\" --gtest_brief=1;; esac; printf '%s\\n' \"$out\"; exit $rc"
          $<TARGET_FILE:tsan_qvmswin>)
set_tests_properties(tsan_qvmswin PROPERTIES LABELS tsan ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")

# The client runtime's and the client network's tests once more under ThreadSanitizer (label "tsan"): the folders they
# link are compiled a second time into static libraries of their own. A fifth of the test build's units, so only on
# demand (VK_TSAN_CLIENT=ON); scripts/tsan.sh runs the same tests in the tsan tree.
if(NOT VK_TSAN_CLIENT)
  return()
endif()
file(GLOB _tsan_client_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/client/*.cpp
     ${CMAKE_SOURCE_DIR}/tests/cltnet/*.cpp)
# The request tests are single-threaded and need the sample description: not repeated here.
list(FILTER _tsan_client_tests EXCLUDE REGEX "/tests/client/request_test\\.cpp$")
list(FILTER _tsan_client_tests EXCLUDE REGEX "/tests/client/(session|cliwork)_test\\.cpp$")
# Tests that run a server or load the sample description link the whole tree: not repeated here.
foreach(_t IN LISTS _tsan_client_tests)
  file(READ ${_t} _text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_t})
  if(_text MATCHES "TDorvikRun|MakeSampleDescription")
    list(REMOVE_ITEM _tsan_client_tests ${_t})
  endif()
endforeach()
# Tests on the sample description or the real server (single-threaded, or child processes).
list(FILTER _tsan_client_tests EXCLUDE REGEX "/tests/client/(evconv|modcstr|deliver_fuzz)_test\\.cpp$")
list(FILTER _tsan_client_tests EXCLUDE REGEX "/tests/cltnet/dorvik_test\\.cpp$")
if(_tsan_client_tests)
  set(_tsan_client_libs "")
  foreach(dir qvcore common qvmswin qvfile memory lab qvzlib client cltnet)
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    if(_srcs)
      add_library(tsan_lib_${dir} STATIC ${_srcs})
      set_property(TARGET tsan_lib_${dir} PROPERTY COMPILE_OPTIONS
        -Wall -Wextra -finput-charset=UTF-8 -fexec-charset=ISO-8859-2 -fsanitize=thread -O1 -g)
      list(APPEND _tsan_client_libs tsan_lib_${dir})
    endif()
  endforeach()
  # The client's request stubs use the request builders of stdmod (that one unit only).
  add_library(tsan_lib_stdmod_findkeyrec STATIC ${CMAKE_SOURCE_DIR}/stdmod/findkeyrec.cpp)
  set_property(TARGET tsan_lib_stdmod_findkeyrec PROPERTY COMPILE_OPTIONS
    -Wall -Wextra -finput-charset=UTF-8 -fexec-charset=ISO-8859-2 -fsanitize=thread -O1 -g)
  list(APPEND _tsan_client_libs tsan_lib_stdmod_findkeyrec)
  # The client's packet dump and the library contexts the client run clears (those units only).
  add_library(tsan_lib_client_extra STATIC ${CMAKE_SOURCE_DIR}/ser_comm/pckdump.cpp
              ${CMAKE_SOURCE_DIR}/ser_comm/pckbody.cpp
              ${CMAKE_SOURCE_DIR}/prog/libparams.cpp)
  set_property(TARGET tsan_lib_client_extra PROPERTY COMPILE_OPTIONS
    -Wall -Wextra -finput-charset=UTF-8 -fexec-charset=ISO-8859-2 -fsanitize=thread -O1 -g)
  list(APPEND _tsan_client_libs tsan_lib_client_extra)
  add_executable(tsan_client ${_tsan_client_tests} ${CMAKE_SOURCE_DIR}/tests/support/run_oracle.cpp)
  target_include_directories(tsan_client PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(tsan_client PRIVATE VK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(TARGET clientprobe)
    add_dependencies(tsan_client clientprobe)
  endif()
  set_property(TARGET tsan_client PROPERTY COMPILE_OPTIONS
    -Wall -Wextra -finput-charset=UTF-8 -fexec-charset=ISO-8859-2 -fsanitize=thread -O1 -g)
  set_property(TARGET tsan_client PROPERTY LINK_OPTIONS -fsanitize=thread)
  string(REPLACE ";" "," _tsan_group "${_tsan_client_libs}")
  target_link_libraries(tsan_client PRIVATE "$<LINK_GROUP:RESCAN,${_tsan_group}>" ZLIB::ZLIB
                        GTest::gtest GTest::gtest_main Threads::Threads)
  # skarvel once more under ThreadSanitizer (tsan_skarvel), for the end-to-end runs of
  # tests/skarvel/tsan_test.cpp: besides the folders above only those it links (the data sets,
  # the MARC export, the program's own folder, the print module) are compiled a second time.
  set(_tsan_skarvel_libs "")
  foreach(dir fab_var marc dbclient/skarvel)
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    string(REPLACE "/" "_" _name ${dir})
    add_library(tsan_lib_${_name} STATIC ${_srcs})
    set_property(TARGET tsan_lib_${_name} PROPERTY COMPILE_OPTIONS
      -Wall -Wextra -finput-charset=UTF-8 -fexec-charset=ISO-8859-2 -fsanitize=thread -O1 -g)
    list(APPEND _tsan_skarvel_libs tsan_lib_${_name})
  endforeach()
  add_library(tsan_lib_stdmod_print STATIC ${CMAKE_SOURCE_DIR}/stdmod/stdprtmod.cpp)
  set_property(TARGET tsan_lib_stdmod_print PROPERTY COMPILE_OPTIONS
    -Wall -Wextra -finput-charset=UTF-8 -fexec-charset=ISO-8859-2 -fsanitize=thread -O1 -g)
  list(APPEND _tsan_skarvel_libs tsan_lib_stdmod_print ${_tsan_client_libs})
  add_executable(tsan_skarvel ${CMAKE_SOURCE_DIR}/programs/skarvel.cpp)
  set_property(TARGET tsan_skarvel PROPERTY COMPILE_OPTIONS
    -Wall -Wextra -finput-charset=UTF-8 -fexec-charset=ISO-8859-2 -fsanitize=thread -O1 -g)
  set_property(TARGET tsan_skarvel PROPERTY LINK_OPTIONS -fsanitize=thread)
  string(REPLACE ";" "," _tsan_skarvel_group "${_tsan_skarvel_libs}")
  target_link_libraries(tsan_skarvel PRIVATE "$<LINK_GROUP:RESCAN,${_tsan_skarvel_group}>" ${CRYPT_LIBRARY}
                        ZLIB::ZLIB Threads::Threads)
  if(TARGET test_skarvel)
    add_dependencies(test_skarvel tsan_skarvel)
  endif()

  add_test(NAME tsan_client
    COMMAND sh -c "out=$(\"$0\" --gtest_brief=1 2>&1); rc=$?; case \"$out\" in *'unexpected memory mapping'*) exec setarch \"$(uname -m)\" -R \"$0\" --gtest_brief=1;; esac; printf '%s\\n' \"$out\"; exit $rc"
            $<TARGET_FILE:tsan_client>)
  set_tests_properties(tsan_client PROPERTIES LABELS tsan ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
endif()
