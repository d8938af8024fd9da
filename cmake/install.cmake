# What `cmake --install` puts under the prefix: the library under its soname,
# its headers under include/trell (the include folder of the package), the
# tools, the CMake package (find_package(trell CONFIG), target
# trell::trell_gpu) and the pkg-config file trell.pc. The package and the
# pkg-config file find the prefix relative to themselves, so an installed tree
# can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TRELL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/trell)

# The headers use C++20; a consumer compiles them in that mode or later.
target_compile_features(trell_gpu PUBLIC cxx_std_20)

install(TARGETS trell_gpu EXPORT trellTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(module IN LISTS TRELL_MODULES)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${module}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trell/${module} FILES_MATCHING PATTERN "*.h")
endforeach()

# Installed tools find the library in the prefix's library folder.
foreach(tool IN ITEMS trell-flow trell-eval trell-track)
  if(TARGET ${tool})
    file(RELATIVE_PATH _trell_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${_trell_bin_to_lib}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT trellTargets NAMESPACE trell:: FILE trellTargets.cmake
  DESTINATION ${TRELL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/trellConfig.cmake.in
  ${PROJECT_BINARY_DIR}/trellConfig.cmake INSTALL_DESTINATION ${TRELL_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/trellConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/trellConfig.cmake ${PROJECT_BINARY_DIR}/trellConfigVersion.cmake
  DESTINATION ${TRELL_INSTALL_CMAKEDIR})

file(RELATIVE_PATH TRELL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TRELL_PC_TO_PREFIX "${TRELL_PC_TO_PREFIX}")
# A library built for the sanitizers needs their runtimes in every program
# that links it.
set(TRELL_PC_LINK_FLAGS "")
if(TRELL_SANITIZE)
  set(TRELL_PC_LINK_FLAGS " -fsanitize=${_trell_san}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/trell.pc.in ${PROJECT_BINARY_DIR}/trell.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/trell.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
