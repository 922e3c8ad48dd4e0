# Configures, builds and runs the consumer project of project/ in a fresh WORK_DIR.
#   WAY=add_subdirectory: the consumer adds the source tree SOURCE_DIR.
#   WAY=find_package: the libraries alone are built from SOURCE_DIR and installed into
#   WORK_DIR/prefix, where the consumer finds the package.
# STRICT=ON builds the consumer's own target with every strict warning as an error; our headers,
# ordinary include folders of the consumer, are compiled under the same flags.
# googletest and Google Benchmark are made unfindable: neither is needed for the libraries.

if(NOT EXISTS "${CXX}")
  message(FATAL_ERROR "The consumer's compiler '${CXX}' does not exist: install it (the install script "
                      "installs g++ and clang), or set CORVEX_OTHER_CXX to its full path when configuring this project")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(common_options -G ${GENERATOR} --no-warn-unused-cli -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                   -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                   -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(WAY STREQUAL "add_subdirectory")
  set(way_options -DCORVEX_SOURCE_DIR=${SOURCE_DIR})
elseif(WAY STREQUAL "find_package")
  set(libraries ${WORK_DIR}/libraries)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${libraries} ${common_options}
      -DCORVEX_PROGRAMS=OFF -DBUILD_TESTING=OFF -DCORVEX_BENCH=OFF)
  run(${CMAKE_COMMAND} --build ${libraries})
  run(${CMAKE_COMMAND} --install ${libraries} --prefix ${WORK_DIR}/prefix)
  set(way_options -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
  # The package answers a request for its own minor version only (before 1.0 a minor version may
  # break); 0.1.0 shows that a refusal comes from the version.
  foreach(request 0.1.0 0.0 0.2 1.0)
    set(project_dir ${WORK_DIR}/version_${request})
    file(WRITE ${project_dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(request CXX)\n"
               "find_package(corvex_heuristics_tooling ${request} CONFIG REQUIRED)\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${project_dir} -B ${project_dir}/build ${common_options}
                            -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(request MATCHES "^0\\.1" AND NOT result EQUAL 0)
      message(FATAL_ERROR "find_package(corvex_heuristics_tooling ${request}) did not find the package")
    elseif(NOT request MATCHES "^0\\.1" AND result EQUAL 0)
      message(FATAL_ERROR "find_package(corvex_heuristics_tooling ${request}) found the package, version 0.1.0")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "WAY must be add_subdirectory or find_package, not '${WAY}'")
endif()

run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/project -B ${build} ${common_options} ${way_options}
    -DSTRICT_WARNINGS=${STRICT})
run(${CMAKE_COMMAND} --build ${build})
run(${build}/consumer)

# The generated schema header belongs to the added project's own build folder.
if(WAY STREQUAL "add_subdirectory")
  file(GLOB_RECURSE headers ${build}/*/graph_generated.h)
  list(FILTER headers EXCLUDE REGEX "^${build}/corvex/")
  if(headers)
    message(FATAL_ERROR "graph_generated.h outside the added project's build folder: ${headers}")
  endif()
endif()
