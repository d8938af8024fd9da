# OpenCV's features2d (with core and calib3d) for the invariant keypoint matches of the
# accurate path. Found through OpenCV's CMake package where one is installed, else through
# Debian's headers and libraries of the separate -dev packages (which ship no package file).
# Only the keypoints object library sees the headers; trell_gpu links the libraries
# privately, so neither the method path nor an installed consumer depends on them. Without
# them the build still works and the keypoint stage says it is unavailable.
option(TRELL_WITH_FEATURES2D "trell: use OpenCV's features2d for invariant keypoint matches when found" ON)

set(TRELL_FEATURES2D_FOUND OFF)
if(TRELL_WITH_FEATURES2D)
  find_package(OpenCV QUIET COMPONENTS core features2d calib3d)
  if(OpenCV_FOUND)
    set(_trell_cv_includes ${OpenCV_INCLUDE_DIRS})
    set(_trell_cv_libraries opencv_core opencv_features2d opencv_calib3d)
    set(TRELL_FEATURES2D_FOUND ON)
  else()
    find_path(TRELL_OPENCV_INCLUDE_DIR opencv2/features2d.hpp PATH_SUFFIXES opencv4)
    set(_trell_cv_libraries)
    foreach(component IN ITEMS core features2d calib3d)
      find_library(TRELL_OPENCV_${component}_LIBRARY opencv_${component})
      list(APPEND _trell_cv_libraries ${TRELL_OPENCV_${component}_LIBRARY})
    endforeach()
    if(TRELL_OPENCV_INCLUDE_DIR AND TRELL_OPENCV_core_LIBRARY AND TRELL_OPENCV_features2d_LIBRARY
       AND TRELL_OPENCV_calib3d_LIBRARY AND EXISTS ${TRELL_OPENCV_INCLUDE_DIR}/opencv2/calib3d.hpp)
      set(_trell_cv_includes ${TRELL_OPENCV_INCLUDE_DIR})
      set(TRELL_FEATURES2D_FOUND ON)
    endif()
  endif()
endif()

if(TARGET trell_obj_keypoints)
  if(TRELL_FEATURES2D_FOUND)
    message(STATUS "trell: invariant keypoints with OpenCV's features2d")
    target_include_directories(trell_obj_keypoints SYSTEM PRIVATE ${_trell_cv_includes})
    target_compile_definitions(trell_obj_keypoints PRIVATE TRELL_HAVE_FEATURES2D=1)
    target_link_libraries(trell_gpu PRIVATE ${_trell_cv_libraries})
  else()
    message(STATUS "trell: OpenCV's features2d not found; the invariant keypoint stage is unavailable")
  endif()
endif()
