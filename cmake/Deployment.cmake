# Loads the chosen deployment's values and turns them into one generated header,
# edge_deployment.h, which is the only place the program takes them from.
set(EDGE_DEPLOYMENT_DIR "${CMAKE_SOURCE_DIR}/deploy/${EDGE_DEPLOYMENT}")
if(NOT EXISTS "${EDGE_DEPLOYMENT_DIR}/deployment.cmake")
  message(FATAL_ERROR "Unknown deployment '${EDGE_DEPLOYMENT}': no ${EDGE_DEPLOYMENT_DIR}/deployment.cmake")
endif()
include("${EDGE_DEPLOYMENT_DIR}/deployment.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${EDGE_DEPLOYMENT_DIR}/deployment.cmake")

file(READ "${EDGE_CA_CERT_FILE}" EDGE_CA_CERT_PEM)
set(EDGE_LOG_CA_CERT_PEM "")
if(EDGE_LOG_CA_CERT_FILE)
  file(READ "${EDGE_LOG_CA_CERT_FILE}" EDGE_LOG_CA_CERT_PEM)
endif()
set(EDGE_UPDATE_SIGNING_KEY_PEM "")
if(EDGE_UPDATE_SIGNING_KEY_FILE)
  file(READ "${EDGE_UPDATE_SIGNING_KEY_FILE}" EDGE_UPDATE_SIGNING_KEY_PEM)
endif()
string(REPLACE ";" "\", \"" EDGE_HTTPDNS_SERVERS_LIST "${EDGE_HTTPDNS_SERVERS}")

set(EDGE_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/edge_deployment.h.in" "${EDGE_GENERATED_DIR}/edge_deployment.h" @ONLY)

add_library(edge_deployment INTERFACE)
target_include_directories(edge_deployment INTERFACE "${EDGE_GENERATED_DIR}")
