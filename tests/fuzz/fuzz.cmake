# Fuzz targets, built with g++, AddressSanitizer and UBSan, and run by our own
# driver (tests/fuzz/driver.cpp). Off by default; scripts/fuzz configures a
# separate build folder with -DQUILLERY_FUZZ=ON and builds the `fuzz` target.
option(QUILLERY_FUZZ "Build the fuzz targets with the sanitizers" OFF)
if(NOT QUILLERY_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(WARNING "The fuzz targets are meant for g++; ${CMAKE_CXX_COMPILER_ID} may not build them")
endif()

set(QUILLERY_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(QUILLERY_SANITIZE)
  # In the sanitizer build (QUILLERY_SANITIZE=ON, which scripts/test makes for the
  # unit tests too) the targets link the layers as that build made them: no
  # coverage, so they serve to replay inputs, not to mutate them. One build then
  # serves the regression inputs and the unit tests.
  set(QUILLERY_FUZZ_COVERAGE OFF)
  add_library(quillery_fuzz_lib INTERFACE)
  target_link_libraries(quillery_fuzz_lib INTERFACE quillery_lib)
  add_library(quillery_fuzz_driver OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/driver.cpp)
else()
  set(QUILLERY_FUZZ_COVERAGE ON)
  # The backend's sources again, every one built with the sanitizers and with
  # branch tracing for the driver: all of src/ but the shell and the entry point.
  file(GLOB_RECURSE QUILLERY_FUZZ_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
  list(FILTER QUILLERY_FUZZ_LIB_SOURCES EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/shell/")
  list(FILTER QUILLERY_FUZZ_LIB_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  add_library(quillery_fuzz_lib STATIC ${QUILLERY_FUZZ_LIB_SOURCES})

  # The same headers, definitions and libraries as the backend's layers.
  target_include_directories(quillery_fuzz_lib PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(quillery_fuzz_lib PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
  target_link_libraries(quillery_fuzz_lib PUBLIC
    PkgConfig::GMIME PkgConfig::GUMBO PkgConfig::SECRET PkgConfig::CURL PkgConfig::ICU
    Boost::headers nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto Threads::Threads fmt::fmt)
  target_compile_options(quillery_fuzz_lib PUBLIC ${QUILLERY_FUZZ_SANITIZE} -g -O1)
  target_compile_options(quillery_fuzz_lib PRIVATE -fsanitize-coverage=trace-pc -Wno-mismatched-new-delete)
  target_link_options(quillery_fuzz_lib PUBLIC ${QUILLERY_FUZZ_SANITIZE})

  # The driver itself is not traced: it would count its own branches.
  add_library(quillery_fuzz_driver OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/driver.cpp)
  target_compile_options(quillery_fuzz_driver PRIVATE ${QUILLERY_FUZZ_SANITIZE} -g -O1)
endif()

# Targets over parts of the shell (left out of the library above, which does not
# link GTK or WebKit) build the shell sources they need themselves: extra sources
# in QUILLERY_FUZZ_SOURCES_<name>, extra libraries in QUILLERY_FUZZ_LIBS_<name>.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
set(QUILLERY_FUZZ_SOURCES_bridge ${CMAKE_SOURCE_DIR}/src/shell/bridge.cpp)
set(QUILLERY_FUZZ_SOURCES_opener ${CMAKE_SOURCE_DIR}/src/shell/opener.cpp ${CMAKE_SOURCE_DIR}/src/shell/access_rules.cpp)
set(QUILLERY_FUZZ_LIBS_opener PkgConfig::GIO)

# One program per tests/fuzz/*_fuzz.cpp, named fuzz_<name>.
file(GLOB QUILLERY_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
add_custom_target(fuzz)
foreach(src ${QUILLERY_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  add_executable(fuzz_${name} ${src} ${QUILLERY_FUZZ_SOURCES_${name}} $<TARGET_OBJECTS:quillery_fuzz_driver>)
  if(QUILLERY_FUZZ_COVERAGE)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize-coverage=trace-pc)
  endif()
  target_link_libraries(fuzz_${name} PRIVATE quillery_fuzz_lib ${QUILLERY_FUZZ_LIBS_${name}})
  add_dependencies(fuzz fuzz_${name})
endforeach()
