# Extra build settings of the hostnfs package; include after qm_hostnfs is defined:
#   include(${CMAKE_SOURCE_DIR}/src/hostnfs/hostnfs.cmake)
# The export-path quoting asks utf8proc which characters are printable.
target_link_libraries(qm_hostnfs PUBLIC PkgConfig::UTF8PROC)
