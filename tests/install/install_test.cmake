# Installs the build tree BUILD into a fresh prefix under WORK and checks what
# a user of the package gets: the library under its soname, the tools, every
# header compiling with the package's include folder alone, and the consumer
# in consumer/ built and run once through find_package(trell) and once
# through pkg-config. Run as cmake -DBUILD=... -DWORK=... -DCXX=... -DTOOLS=... -P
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
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${WORK}/cmake-build -G Ninja
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${WORK}/cmake-build/consumer)
string(REGEX MATCH "consumer: [^\n]*" line "${out}")
message(STATUS "cmake ${line}")

# Through pkg-config, with the consumer's own compile line.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags trell)
string(STRIP "${out}" cflags)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
run(pkg-config --libs trell)
string(STRIP "${out}" libs)
separate_arguments(libs UNIX_COMMAND "${libs}")
run(pkg-config --variable=libdir trell)
string(STRIP "${out}" libdir)

file(GLOB_RECURSE headers RELATIVE ${prefix}/include/trell ${prefix}/include/trell/*.h)
set(all "")
foreach(header IN LISTS headers)
  string(APPEND all "#include \"${header}\"\n")
endforeach()
file(WRITE ${WORK}/all_headers.cpp "${all}")
run(${CXX} -std=c++20 -fsyntax-only ${cflags} ${WORK}/all_headers.cpp)

run(${CXX} -std=c++20 -O2 ${cflags} ${CMAKE_CURRENT_LIST_DIR}/consumer/main.cpp -o ${WORK}/pc-consumer
  ${libs} -Wl,-rpath,${libdir})
run(${WORK}/pc-consumer)
string(REGEX MATCH "consumer: [^\n]*" line "${out}")
message(STATUS "pkg-config ${line}")
