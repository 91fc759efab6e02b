# The dependencies of the Windows cross build, under the target names the
# Linux build gets from its packages, so that no folder below needs to know
# which system it builds for.
#
# KQ_WIN_DEPS is the prefix scripts/build-windows-deps prints (static
# OpenSSL, SQLite, jsoncpp and the whole httplib.h); when empty, the script
# is run here. Header-only libraries come from Debian's -dev packages
# through a folder of links to their own folders: /usr/include itself holds
# glibc's headers and must never be searched.

set(KQ_WIN_DEPS "" CACHE PATH "Prefix of the Windows builds of OpenSSL, SQLite and jsoncpp")
if(NOT KQ_WIN_DEPS)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-windows-deps
                  OUTPUT_VARIABLE kq_deps_out RESULT_VARIABLE kq_deps_result)
  if(NOT kq_deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps failed")
  endif()
  string(STRIP "${kq_deps_out}" kq_deps_out)
  string(REGEX REPLACE ".*\n" "" kq_deps_out "${kq_deps_out}")
  set(KQ_WIN_DEPS ${kq_deps_out} CACHE PATH "" FORCE)
endif()
if(NOT EXISTS ${KQ_WIN_DEPS}/.complete)
  message(FATAL_ERROR "${KQ_WIN_DEPS} is not a finished build of scripts/build-windows-deps")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${KQ_WIN_DEPS})

enable_language(RC)

# Windows 7 is the oldest system the cafes run; asio needs a value.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# No MinGW run-time DLL travels with the programs.
add_link_options(-static)

find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES
  IMPORTED_LOCATION ${KQ_WIN_DEPS}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${KQ_WIN_DEPS}/include)

find_package(jsoncpp CONFIG REQUIRED)
if(NOT TARGET JsonCpp::JsonCpp)
  add_library(JsonCpp::JsonCpp INTERFACE IMPORTED)
  target_link_libraries(JsonCpp::JsonCpp INTERFACE jsoncpp_static)
endif()

# The links to the header-only libraries.
set(kq_headers ${CMAKE_BINARY_DIR}/windows-headers)
file(MAKE_DIRECTORY ${kq_headers})
foreach(name websocketpp asio asio.hpp cpptoml.h fmt)
  if(NOT EXISTS /usr/include/${name})
    message(FATAL_ERROR "/usr/include/${name} is missing (scripts/install-deps)")
  endif()
  if(NOT EXISTS ${kq_headers}/${name})
    file(CREATE_LINK /usr/include/${name} ${kq_headers}/${name} SYMBOLIC)
  endif()
endforeach()

add_library(kq_header_only INTERFACE IMPORTED)
set_target_properties(kq_header_only PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${kq_headers}
  INTERFACE_INCLUDE_DIRECTORIES ${kq_headers})
# asio is included through kq_asio and kq_websocket, which take the folder from here.
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE kq_header_only)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(cpptoml INTERFACE IMPORTED)
target_link_libraries(cpptoml INTERFACE kq_header_only)
add_library(websocketpp::websocketpp INTERFACE IMPORTED)
# MinGW's POSIX thread variant has std::thread; without this websocketpp
# would look for Boost's.
target_compile_definitions(websocketpp::websocketpp INTERFACE _WEBSOCKETPP_CPP11_THREAD_)
target_link_libraries(websocketpp::websocketpp INTERFACE kq_header_only ws2_32 mswsock)

# The whole library in one header, with TLS through our OpenSSL. Its MSVC
# pragmas naming the system libraries do nothing with MinGW.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${KQ_WIN_DEPS}/include
  INTERFACE_INCLUDE_DIRECTORIES ${KQ_WIN_DEPS}/include)
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)

add_library(ODBC::ODBC INTERFACE IMPORTED)
target_link_libraries(ODBC::ODBC INTERFACE odbc32)

# Every program and DLL in one folder: the tests find the programs and the
# SDK stand-in beside themselves, as an installation does.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# CTest runs the Windows programs through Wine (Debian keeps wine64 out of PATH).
find_program(KQ_WINE NAMES wine64 PATHS /usr/lib/wine)
if(KQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KQ_WINE})
endif()

# kq_windows_version(target version description): compiles a version
# resource "a.b.c.d" into target's file.
function(kq_windows_version target version description)
  string(REPLACE "." "," KQ_RC_COMMAS ${version})
  set(KQ_RC_VERSION ${version})
  set(KQ_RC_DESCRIPTION ${description})
  set(KQ_RC_NAME ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(KQ_RC_TYPE VFT_DLL)
    set(KQ_RC_FILE ${target}.dll)
  else()
    set(KQ_RC_TYPE VFT_APP)
    set(KQ_RC_FILE ${target}.exe)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# For the name of the installation zip (scripts/build-windows).
file(WRITE ${CMAKE_BINARY_DIR}/kq_version ${PROJECT_VERSION})
