# The local deployment: every value points at the project's own access service (tests/service/),
# which runs on this machine in a network namespace at EDGE_SERVICE_ADDRESS.
set(EDGE_SERVICE_ADDRESS "10.77.0.2")
set(EDGE_HOST_ADDRESS "10.77.0.1")

# Domains.
set(EDGE_POP_DOMAIN "pop.edge.test")
set(EDGE_UPDATE_DOMAIN "update.edge.test")
# Where the update host is reached: empty means ordinary name resolution of EDGE_UPDATE_DOMAIN.
set(EDGE_UPDATE_ADDRESS "${EDGE_SERVICE_ADDRESS}")
set(EDGE_AUTH_DOMAIN "auth.edge.test")
set(EDGE_MTLS_DOMAIN "mtls.edge.test")

# Built-in access points: development and production rows, and where exception records go.
set(EDGE_DEV_POP_DOMAIN "dev.pop.edge.test")
set(EDGE_DEV_POP_ADDRESS "${EDGE_SERVICE_ADDRESS}")
set(EDGE_PROD_POP_ADDRESS "${EDGE_SERVICE_ADDRESS}")
set(EDGE_EXCEPTION_REPORT_ADDRESS "${EDGE_SERVICE_ADDRESS}")

# HTTP DNS service: its four addresses, asked in this order (the local service plays each, beside
# the service address), and what vouches for it: "deployment" (the deployment's CA, as for the
# controller), "system" (the system's trust store) or the path of a CA file (PEM), for a deployment
# whose HTTP DNS is a public service.
set(EDGE_HTTPDNS_ACCOUNT_ID "100000")
set(EDGE_HTTPDNS_SECRET "3f9d2a7c51e08b46d7a1c5e290f43b8e")
set(EDGE_HTTPDNS_SERVERS "10.77.0.11;10.77.0.12;10.77.0.13;10.77.0.14")
set(EDGE_HTTPDNS_TRUST "deployment")

# OAuth client, certificate bundles and the knock.
set(EDGE_OAUTH_CLIENT_ID "windows")
set(EDGE_OAUTH_CLIENT_SECRET "Qw7Rt2Lp9Zx4Mn8Kb3Vc6Hj1Sd5Fg0Ae")
set(EDGE_BUNDLE_PASSWORD "mesh@Bl4ckQuarry@x1")
set(EDGE_KNOCK_KEY "3kvelorimt")
set(EDGE_KNOCK_KEY_SUFFIX "pluv")

# Reachability probe.
set(EDGE_PROBE_ADDRESS "${EDGE_SERVICE_ADDRESS}")

# Cloud log service.
set(EDGE_LOG_ENDPOINT "${EDGE_SERVICE_ADDRESS}:18480")
set(EDGE_LOG_TOPIC "5b1f3c2e-8a47-4d6b-9e21-0c3f7a9d4e15")
set(EDGE_LOG_KEY_ID "QMJLr1Nu0iTw5MhB2dDy1ByV0sIh9BkA4tRl")
set(EDGE_LOG_KEY_SECRET "Zp4Lm8Qx2Vr6Tn0Wb5Yc9Hd3Jf7Kg1Se")

# Certificates: the local deployment's CA is the test PKI's, made on first configure.
set(EDGE_PKI_DIR "${CMAKE_BINARY_DIR}/pki")
# Made again when the addresses its server certificate must name have changed.
string(REPLACE ";" "\n" pki_addresses "${EDGE_SERVICE_ADDRESS};${EDGE_HTTPDNS_SERVERS}")
set(pki_made_addresses "")
if(EXISTS "${EDGE_PKI_DIR}/addresses.txt")
  file(READ "${EDGE_PKI_DIR}/addresses.txt" pki_made_addresses)
endif()
if(NOT EXISTS "${EDGE_PKI_DIR}/ca.crt" OR NOT EXISTS "${EDGE_PKI_DIR}/update-signing.pub"
   OR NOT pki_made_addresses STREQUAL "${pki_addresses}\n")
  execute_process(
    COMMAND bash "${CMAKE_SOURCE_DIR}/tests/service/make-pki.sh" "${EDGE_PKI_DIR}"
      "${EDGE_BUNDLE_PASSWORD}" "${EDGE_SERVICE_ADDRESS}" ${EDGE_HTTPDNS_SERVERS}
    RESULT_VARIABLE pki_result)
  if(NOT pki_result EQUAL 0)
    message(FATAL_ERROR "Could not make the local test PKI")
  endif()
endif()
set(EDGE_CA_CERT_FILE "${EDGE_PKI_DIR}/ca.crt")
# CA that the log client trusts; empty means the system's trust store.
set(EDGE_LOG_CA_CERT_FILE "${EDGE_PKI_DIR}/ca.crt")
# Public key that signs update packages (PEM); empty: packages are trusted on the update host's TLS
# alone. The private half exists only in the test PKI.
set(EDGE_UPDATE_SIGNING_KEY_FILE "${EDGE_PKI_DIR}/update-signing.pub")
# The client's own Debian package: the only package an update may install (the update host's
# packages of the local service carry this name).
set(EDGE_UPDATE_PACKAGE "edge-client")
# How old a signed update manifest may be, in days, counted from the time it names: an older one is
# refused, so that an old answer replayed to the client finds nothing. The update host must sign its
# answer anew well within it (7 unless given).
set(EDGE_UPDATE_MANIFEST_MAX_AGE_DAYS "7")
