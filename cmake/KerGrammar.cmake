# The search language's scanner (ker/kerlex.l) and parser (ker/kerparse.y), generated into the
# build tree at build time and compiled as C++ into vk_ker.
find_package(FLEX 2.6 REQUIRED)
find_package(BISON 3.5 REQUIRED)
if(TARGET vk_ker)
  set(_ker_gen ${CMAKE_BINARY_DIR}/ker_generated)
  file(MAKE_DIRECTORY ${_ker_gen})
  BISON_TARGET(KerParser ${CMAKE_SOURCE_DIR}/ker/kerparse.y ${_ker_gen}/kerparse.cpp
               DEFINES_FILE ${_ker_gen}/kerparse.h COMPILE_FLAGS "-Wall")
  FLEX_TARGET(KerScanner ${CMAKE_SOURCE_DIR}/ker/kerlex.l ${_ker_gen}/kerlex.cpp)
  ADD_FLEX_BISON_DEPENDENCY(KerScanner KerParser)
  target_sources(vk_ker PRIVATE ${BISON_KerParser_OUTPUTS} ${FLEX_KerScanner_OUTPUTS})
  target_include_directories(vk_ker PRIVATE ${_ker_gen} ${CMAKE_SOURCE_DIR}/ker)
endif()
