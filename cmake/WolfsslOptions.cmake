# Build options of the wolfSSL the client links that its behaviour depends on.
#
# The channels check that the access point's certificate names the access point inside the verify
# callback. wolfSSL calls that callback for a chain it accepted only when built with
# WOLFSSL_ALWAYS_VERIFY_CB: without it, the name check never runs and any certificate our CA signed
# would pass.
#
# Also runs as a script: cmake -DWOLFSSL_INCLUDE_DIR=<dir> -P WolfsslOptions.cmake
function(edge_check_wolfssl_options include_dir)
  set(options_header "${include_dir}/wolfssl/options.h")
  if(NOT EXISTS "${options_header}")
    message(FATAL_ERROR "wolfSSL under ${include_dir} has no wolfssl/options.h: rebuild it with scripts/build-wolfssl.sh")
  endif()
  file(STRINGS "${options_header}" always_verify REGEX "^#define[ \t]+WOLFSSL_ALWAYS_VERIFY_CB([ \t].*)?$")
  if(NOT always_verify)
    message(FATAL_ERROR
      "wolfSSL under ${include_dir} is built without WOLFSSL_ALWAYS_VERIFY_CB: the access point's name "
      "check needs the verify callback on accepted chains too. Rebuild it with scripts/build-wolfssl.sh "
      "(--enable-opensslextra sets it).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  edge_check_wolfssl_options("${WOLFSSL_INCLUDE_DIR}")
endif()
