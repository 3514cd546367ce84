# Every outside library the client links, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network)
find_package(Protobuf REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost REQUIRED COMPONENTS system thread)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(LIBCONFIGXX REQUIRED IMPORTED_TARGET libconfig++)
pkg_check_modules(LOG4CPP REQUIRED IMPORTED_TARGET log4cpp)

# wolfSSL with DTLS 1.3, built by scripts/setup.sh into a private prefix.
find_path(WOLFSSL_INCLUDE_DIR wolfssl/ssl.h PATHS ${EDGE_DEPS_PREFIX}/wolfssl/include NO_DEFAULT_PATH)
find_library(WOLFSSL_LIBRARY NAMES wolfssl PATHS ${EDGE_DEPS_PREFIX}/wolfssl/lib NO_DEFAULT_PATH)
if(WOLFSSL_INCLUDE_DIR AND WOLFSSL_LIBRARY)
  add_library(wolfssl::wolfssl UNKNOWN IMPORTED)
  set_target_properties(wolfssl::wolfssl PROPERTIES
    IMPORTED_LOCATION ${WOLFSSL_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${WOLFSSL_INCLUDE_DIR})
  include(WolfsslOptions)
  edge_check_wolfssl_options("${WOLFSSL_INCLUDE_DIR}")
  set(EDGE_HAVE_WOLFSSL ON)
  message(STATUS "wolfSSL: ${WOLFSSL_LIBRARY}")
else()
  message(FATAL_ERROR "wolfSSL with DTLS 1.3 not found under ${EDGE_DEPS_PREFIX}/wolfssl: run scripts/setup.sh")
endif()
