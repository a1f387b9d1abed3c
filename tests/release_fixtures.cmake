# Signed helper releases for the self-update tests, made at build time the way a release process
# makes them: a signing key pair from `qm-release keygen` (kept in the build tree only), helper
# executables that carry that public key and differ only in their build information, and for each
# a helper.app archive (`qm-release bundle`), its authorization (`qm-release authorize`) and the
# signed envelope (`qm-release sign`). The ordinary quillmere-helper keeps the configured key
# (empty by default), so it can never enroll.
#
#   test-releases/release.key, release.pub     the key pair (private seed, public key text)
#   test-releases/NAME/quillmere               the release's helper executable
#   test-releases/NAME/helper.zip              its app-bundle archive
#   test-releases/NAME/authorization.json      the signed document
#   test-releases/NAME/envelope.json           the envelope an installer or the update manager hands over
#
# The releases admit the end-to-end tests' desktop app (the multi-call program) for user
# "installed-user": as update manager and as daemon with the NFS capabilities.

set(QM_TEST_RELEASES_DIR ${CMAKE_BINARY_DIR}/test-releases)
set(QM_TEST_RELEASE_BUNDLE_ID com.quillmere.privilegedhelper)
set(_key ${QM_TEST_RELEASES_DIR}/release.key)
set(_pub ${QM_TEST_RELEASES_DIR}/release.pub)

# keygen refuses to replace a key file: a half-made pair of an interrupted run is removed first.
add_custom_command(
  OUTPUT ${_key} ${_pub}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_TEST_RELEASES_DIR}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_key} ${_pub}
  COMMAND qm-release keygen --private-key ${_key} --public-key ${_pub}
  COMMENT "Making the test release signing key"
  VERBATIM)

set(_app $<TARGET_FILE:qm-e2e-multicall>)
set(_all_envelopes)

# qm_test_release(NAME VERSION SEQUENCE MAIN_SOURCE): one signed release.
function(qm_test_release name version sequence main)
  set(_dir ${QM_TEST_RELEASES_DIR}/${name})
  set(_hdr ${_dir}/include/buildinfo_config.h)
  add_custom_command(
    OUTPUT ${_hdr}
    COMMAND ${CMAKE_COMMAND} -DVERSION=${version} -DKEY_FILE=${_pub}
            -DTEMPLATE=${CMAKE_SOURCE_DIR}/src/buildinfo/buildinfo_config.h.in -DOUTPUT=${_hdr}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/release_buildinfo.cmake
    DEPENDS ${_pub} ${CMAKE_SOURCE_DIR}/src/buildinfo/buildinfo_config.h.in
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/release_buildinfo.cmake
    VERBATIM)
  # The release's own build information. Linked as an object ahead of the libraries, it defines
  # every symbol of the buildinfo library, whose archive member is then never pulled in.
  add_library(qm_buildinfo_${name} OBJECT ${CMAKE_SOURCE_DIR}/src/buildinfo/buildinfo.cpp ${_hdr})
  target_include_directories(qm_buildinfo_${name} PRIVATE ${_dir}/include)
  target_link_libraries(qm_buildinfo_${name} PRIVATE qm_base)

  set(_exe_target qm-test-release-${name})
  add_executable(${_exe_target} ${main} $<TARGET_OBJECTS:qm_buildinfo_${name}>)
  target_include_directories(${_exe_target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${_exe_target} PRIVATE qm_privilegedhelper)
  set_target_properties(${_exe_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_dir} OUTPUT_NAME quillmere)
  # Shipped without debug information, as a release is: every update copies, hashes and unpacks it
  # several times.
  if(CMAKE_STRIP)
    add_custom_command(TARGET ${_exe_target} POST_BUILD COMMAND ${CMAKE_STRIP} --strip-debug $<TARGET_FILE:${_exe_target}>
                       VERBATIM)
  endif()

  set(_zip ${_dir}/helper.zip)
  set(_auth ${_dir}/authorization.json)
  set(_env ${_dir}/envelope.json)
  add_custom_command(
    OUTPUT ${_zip} ${_auth} ${_env}
    COMMAND qm-release bundle --executable $<TARGET_FILE:${_exe_target}> --bundle-identifier
            ${QM_TEST_RELEASE_BUNDLE_ID} --version ${version} --output ${_zip}
    COMMAND qm-release authorize --artifact ${_zip} --layout app-bundle --bundle-identifier
            ${QM_TEST_RELEASE_BUNDLE_ID} --version ${version} --sequence ${sequence}
            # The tests run long after the build: ten years of validity.
            --valid-for 315360000
            --client update-manager:installed-user:@${_app}:background_update_v1
            --client daemon:installed-user:@${_app}:nfs_config_v1,nfs_access_probe_v1 --output ${_auth}
    COMMAND qm-release sign --private-key ${_key} --authorization ${_auth} --output ${_env}
    DEPENDS ${_exe_target} ${_key} qm-e2e-multicall
    COMMENT "Signing test release ${name} (${version}, sequence ${sequence})"
    VERBATIM)
  set(_all_envelopes ${_all_envelopes} ${_env} PARENT_SCOPE)
endfunction()

set(_helper_main ${CMAKE_SOURCE_DIR}/cmd/quillmere-helper/main.cpp)
qm_test_release(a 1.0.0 1 ${_helper_main})
qm_test_release(b 1.1.0 2 ${_helper_main})
# A properly signed release whose daemon exits as soon as it starts: it can never prove itself.
qm_test_release(failing 1.2.0 3 ${CMAKE_CURRENT_SOURCE_DIR}/support/failing_release/main.cpp)

add_custom_target(qm-test-releases ALL DEPENDS ${_all_envelopes})
