# What `cmake --install` puts under the prefix: the library under its soname, its headers as
# include/trell/FOLDER/NAME.h with the umbrella header include/trell/trell.h, the input/output
# library (static, with the colour images of flows beside it: component io, header
# include/trell/io.h), the tools that were built, the CMake package (find_package(trell
# CONFIG [COMPONENTS io]), targets trell::trell_gpu and trell::trell_io) and the pkg-config
# files trell.pc and trell-io.pc. The package and the pkg-config files find the prefix relative
# to themselves, so an installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TRELL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/trell)

# The headers use C++20; a consumer compiles them in that mode or later.
target_compile_features(trell_gpu PUBLIC cxx_std_20)

install(TARGETS trell_gpu EXPORT trellTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The CUDA backend's headers (device/*_cuda.h) come with a CUDA build only, whose users also
# get its backend's definition.
if(TRELL_BACKEND STREQUAL "cuda")
  set(_trell_other_backend_headers "*_cpu.h")
  target_compile_definitions(trell_gpu INTERFACE $<INSTALL_INTERFACE:TRELL_BACKEND_CUDA>)
else()
  set(_trell_other_backend_headers "*_cuda.h")
endif()
foreach(module IN LISTS TRELL_MODULES)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${module}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trell/${module} FILES_MATCHING PATTERN "*.h"
    PATTERN "${_trell_other_backend_headers}" EXCLUDE)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/include/trell/trell.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trell)
install(EXPORT trellTargets NAMESPACE trell:: FILE trellTargets.cmake
  DESTINATION ${TRELL_INSTALL_CMAKEDIR})

# The io component: libtrell_io and libtrell_view, their headers (the codecs' private one
# left out), the umbrella header, the file that finds their dependencies and trell-io.pc.
if(TARGET trell_io)
  install(TARGETS trell_io trell_view EXPORT trellIoTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT io)
  foreach(module IN ITEMS io view)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${module}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trell/${module}
      COMPONENT io FILES_MATCHING PATTERN "*.h" PATTERN "image_codecs.h" EXCLUDE)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/include/trell/io.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trell
    COMPONENT io)
  install(EXPORT trellIoTargets NAMESPACE trell:: FILE trellIoTargets.cmake
    DESTINATION ${TRELL_INSTALL_CMAKEDIR} COMPONENT io)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/trell_io_dependencies.cmake
    DESTINATION ${TRELL_INSTALL_CMAKEDIR} COMPONENT io)
endif()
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
if(TARGET trell_io)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/trell-io.pc.in ${PROJECT_BINARY_DIR}/trell-io.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/trell-io.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT io)
endif()

# The tools that were built (a build of some of them installs those), last, so that a
# failure to install one leaves the library and its package complete. Installed, they find
# the library in the prefix's library folder.
file(RELATIVE_PATH _trell_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(tool IN ITEMS trell-flow trell-eval trell-track)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${_trell_bin_to_lib}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
  endif()
endforeach()
