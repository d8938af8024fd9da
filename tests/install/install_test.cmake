# Installs the build tree BUILD into a fresh prefix under WORK and checks what
# a user of the package gets: the library under its soname, the tools, every
# header compiling in both forms (<trell/FOLDER/NAME.h> and "FOLDER/NAME.h")
# with the package's include folders alone, and the consumers in consumer/
# built and run through find_package(trell) and through pkg-config, with the
# library alone and with the io component. Run as
# cmake -DBUILD=... -DWORK=... -DCXX=... -DTOOLS=... -P
# (TOOLS: the tools the build has, each run with --help from the prefix).
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

# libtrell_gpu.so -> libtrell_gpu.so.0 -> libtrell_gpu.so.0.1.0, and only
# what the package owns under the prefix.
file(READ_SYMLINK ${prefix}/lib/libtrell_gpu.so link)
file(READ_SYMLINK ${prefix}/lib/${link} target)
if(NOT link STREQUAL "libtrell_gpu.so.0" OR NOT target MATCHES "^libtrell_gpu\\.so\\.0\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "library links: libtrell_gpu.so -> ${link} -> ${target}")
endif()
file(GLOB top RELATIVE ${prefix} ${prefix}/*)
list(SORT top)
set(expected include lib)
if(TOOLS)
  set(expected bin include lib)
endif()
if(NOT top STREQUAL expected)
  message(FATAL_ERROR "the prefix holds ${top}, expected ${expected}")
endif()
foreach(tool IN LISTS TOOLS)
  run(${prefix}/bin/${tool} --help)
endforeach()

# Through CMake: the consumer sees nothing of the build tree.
foreach(io OFF ON)
  run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${WORK}/cmake-build-${io} -G Ninja
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DWITH_IO=${io})
  run(${CMAKE_COMMAND} --build ${WORK}/cmake-build-${io})
  run(${WORK}/cmake-build-${io}/consumer)
  string(REGEX MATCH "consumer: [^\n]*" line "${out}")
  message(STATUS "cmake ${line}")
endforeach()
run(${WORK}/cmake-build-ON/consumer_io ${WORK}/cmake-io-files)
string(REGEX MATCH "io consumer: [^\n]*" line "${out}")
message(STATUS "cmake ${line}")

# Through pkg-config, with the consumer's own compile line.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
function(pkg_flags package)
  run(pkg-config --cflags ${package})
  string(STRIP "${out}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(cflags ${flags} PARENT_SCOPE)
  run(pkg-config --libs ${package})
  string(STRIP "${out}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(libs ${flags} PARENT_SCOPE)
endfunction()
run(pkg-config --variable=libdir trell)
string(STRIP "${out}" libdir)

# Every installed header compiles, in each of the two forms.
pkg_flags(trell-io)
file(GLOB_RECURSE headers RELATIVE ${prefix}/include/trell ${prefix}/include/trell/*.h)
set(angled "")
set(quoted "")
foreach(header IN LISTS headers)
  string(APPEND angled "#include <trell/${header}>\n")
  string(APPEND quoted "#include \"${header}\"\n")
endforeach()
file(WRITE ${WORK}/headers_angled.cpp "${angled}")
file(WRITE ${WORK}/headers_quoted.cpp "${quoted}")
run(${CXX} -std=c++20 -fsyntax-only ${cflags} ${WORK}/headers_angled.cpp)
run(${CXX} -std=c++20 -fsyntax-only ${cflags} ${WORK}/headers_quoted.cpp)

pkg_flags(trell)
run(${CXX} -std=c++20 -O2 ${cflags} ${CMAKE_CURRENT_LIST_DIR}/consumer/main.cpp -o ${WORK}/pc-consumer
  ${libs} -Wl,-rpath,${libdir})
run(${WORK}/pc-consumer)
string(REGEX MATCH "consumer: [^\n]*" line "${out}")
message(STATUS "pkg-config ${line}")

pkg_flags(trell-io)
run(${CXX} -std=c++20 -O2 ${cflags} ${CMAKE_CURRENT_LIST_DIR}/consumer/main_io.cpp
  -o ${WORK}/pc-consumer-io ${libs} -Wl,-rpath,${libdir})
run(${WORK}/pc-consumer-io ${WORK}/pc-io-files)
string(REGEX MATCH "io consumer: [^\n]*" line "${out}")
message(STATUS "pkg-config ${line}")
