# The simulated macOS host: the runner (qm-sim-runner, used through sim/qm-sim) and one
# multi-call program that the runner installs at the macOS paths inside the sandbox.
find_library(QM_SIM_ACL acl REQUIRED)

add_executable(qm-sim-tools
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tools_main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/common.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/plist.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/exports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/launchd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/launchd_job.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/launchd_supervisor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/launchd_control.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/nfsd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/codesign.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/bsdtools.cpp)
target_link_libraries(qm-sim-tools PRIVATE nlohmann_json::nlohmann_json OpenSSL::Crypto ${QM_SIM_ACL})

add_executable(qm-sim-runner
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/common.cpp)
target_link_libraries(qm-sim-runner PRIVATE OpenSSL::Crypto)
set_target_properties(qm-sim-runner qm-sim-tools PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sim)

# The shell-script programs travel next to the runner.
foreach(_script ditto umount)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/scripts/${_script}
                 ${CMAKE_BINARY_DIR}/sim/scripts/${_script} COPYONLY)
endforeach()
add_custom_target(qm-sim DEPENDS qm-sim-runner qm-sim-tools)
