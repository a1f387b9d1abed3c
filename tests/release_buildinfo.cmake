# Writes a test release's buildinfo_config.h from the build information template, with the
# release's version and the public key text from KEY_FILE.
#   cmake -DVERSION=V -DKEY_FILE=F -DTEMPLATE=T -DOUTPUT=O -P release_buildinfo.cmake
file(READ ${KEY_FILE} QM_RELEASE_PUBLIC_KEY)
string(STRIP "${QM_RELEASE_PUBLIC_KEY}" QM_RELEASE_PUBLIC_KEY)
if(NOT QM_RELEASE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "${KEY_FILE} holds no base64 public key")
endif()
set(QM_VERSION "${VERSION}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
