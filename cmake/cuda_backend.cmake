# The CUDA backend (TRELL_BACKEND=cuda): the sources that launch kernels (in gpu/ and matching/)
# compile as CUDA with nvcc, everything else with the C++ compiler; every source sees
# TRELL_BACKEND_CUDA, so that the device headers take the real runtime's names; the library
# links the CUDA runtime and cuBLAS. One GPU architecture keeps the build short (TRELL_CUDA_ARCHITECTURES).
set(TRELL_CUDA_ARCHITECTURES "80" CACHE STRING
  "trell: GPU architectures of the CUDA backend (CMAKE_CUDA_ARCHITECTURES form, e.g. 80 or 80-virtual)")
set(CMAKE_CUDA_ARCHITECTURES ${TRELL_CUDA_ARCHITECTURES})
enable_language(CUDA)
# CMake 3.25 knows no C++20 flag for nvcc (12 and later take it).
set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_EXTENSIONS OFF)
find_package(CUDAToolkit REQUIRED)

target_compile_definitions(trell_flags INTERFACE TRELL_BACKEND_CUDA)
# nvcc fuses no multiply-add on its own (the kernels spell out their std::fma, as on the
# host); std::min/std::max in device code; lambdas handed to the launcher's kernels.
string(REPLACE ";" "," _trell_host_flags "-ffp-contract=off;-fno-math-errno;-march=${TRELL_ARCH}")
target_compile_options(trell_flags INTERFACE
  "$<$<COMPILE_LANGUAGE:CUDA>:--fmad=false;--expt-relaxed-constexpr;--extended-lambda;--diag-error=20011,20014;-Xcompiler=${_trell_host_flags}>")
target_link_libraries(trell_flags INTERFACE CUDA::cudart CUDA::cublas)

set(TRELL_CUDA_FOLDERS gpu matching)

function(trell_backend_sources module sources)
  set(_list ${${sources}})
  if(module STREQUAL "device")
    # The CPU backend's own runtime: memory, arrays, textures and the device-access check.
    list(FILTER _list EXCLUDE REGEX "/device/(memory|texture|backend_cpu|access_check)\\.cpp$")
    # The inner product's kernel.
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/device/dot_cuda.cpp PROPERTIES LANGUAGE CUDA)
  endif()
  if(module IN_LIST TRELL_CUDA_FOLDERS)
    # Only the sources that launch kernels are device code; the folder's other sources are host
    # code, compiled once by the C++ compiler (nvcc would compile each twice, for the device and
    # for the host). An edit of any of them reconfigures, so that a launch added to a host
    # source moves it to nvcc.
    foreach(_source IN LISTS _list)
      file(STRINGS ${_source} _launch REGEX "launch(Pixels|Threads|Blocks)[ (]|__global__" LIMIT_COUNT 1)
      if(_launch)
        set_source_files_properties(${_source} PROPERTIES LANGUAGE CUDA)
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_source})
    endforeach()
  endif()
  set(${sources} ${_list} PARENT_SCOPE)
endfunction()
