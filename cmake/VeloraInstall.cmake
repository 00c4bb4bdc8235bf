# Install rules and the package configuration: after `cmake --install`, a project finds the
# libraries with find_package(velora CONFIG REQUIRED) and links velora::velora. The headers
# keep their include layout; data/ goes to <datadir>/velora/data, where the libraries look
# for it (velora/core/package_root.cpp).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELORA_LIBRARIES velora_ta velora_core qfeed velora)
# Imported as velora::ta, velora::core, velora::qfeed and velora::velora.
set_target_properties(velora_ta PROPERTIES EXPORT_NAME ta)
set_target_properties(velora_core PROPERTIES EXPORT_NAME core)
# Installed side by side: each library finds the others in its own folder.
set_target_properties(${VELORA_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${VELORA_LIBRARIES} EXPORT veloraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Module headers; the internal ones are included by sources only.
install(DIRECTORY velora/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velora
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*_internal.hpp" EXCLUDE)
install(DIRECTORY qfeed/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qfeed FILES_MATCHING PATTERN "*.hpp")
install(DIRECTORY ta/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY data DESTINATION ${CMAKE_INSTALL_DATADIR}/velora)

set(VELORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velora)
install(EXPORT veloraTargets NAMESPACE velora:: DESTINATION ${VELORA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veloraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/veloraConfig.cmake INSTALL_DESTINATION ${VELORA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/veloraConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veloraConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/veloraConfigVersion.cmake
  DESTINATION ${VELORA_CMAKE_DIR})
