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

# Headers: exactly the include closure of the public ones. The public headers are those at the
# top of velora/ and velora/radar_selectors/, and those of velora/core/ and qfeed/; each brings
# the project headers it includes ("velora/...", "qfeed/..."), in module folders too (a detail
# header or an .inc a public header needs). Internal and test-only headers (named so, or
# saying so in their first lines) are never in it: a public header that includes one stops
# the configure.
function(velora_header_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo rel)
    if(rel IN_LIST seen)
      continue()
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${rel})
      message(FATAL_ERROR "a public header includes ${rel}, which does not exist")
    endif()
    list(APPEND seen ${rel})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](velora|qfeed)/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" inc "${line}")
      list(APPEND todo ${inc})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

file(GLOB VELORA_PUBLIC_HEADERS RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/velora/*.hpp ${PROJECT_SOURCE_DIR}/velora/radar_selectors/*.hpp
  ${PROJECT_SOURCE_DIR}/velora/core/*.hpp ${PROJECT_SOURCE_DIR}/qfeed/*.hpp)
velora_header_closure(VELORA_INSTALLED_HEADERS ${VELORA_PUBLIC_HEADERS})
foreach(header IN LISTS VELORA_INSTALLED_HEADERS)
  get_filename_component(name ${header} NAME)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} internal_notice LIMIT_COUNT 1 REGEX "^// Internal header of the library")
  if(name MATCHES "internal|test" OR internal_notice)
    message(FATAL_ERROR "${header} is internal or test-only, yet a public header includes it")
  endif()
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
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
