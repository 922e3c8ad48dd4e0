# corvex_library(<name> <dependency>...): the header-style library corvex_<name>, known to
# consumers as corvex::<name> both in this build and after installation, made of the *.hpp of
# the calling folder, which are included by their path from the repository root.
function(corvex_library name)
  set(target corvex_${name})
  add_library(${target} INTERFACE)
  add_library(corvex::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  target_compile_features(${target} INTERFACE cxx_std_20)
  target_link_libraries(${target} INTERFACE ${ARGN})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  if(headers)
    target_sources(${target} INTERFACE FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${headers})
  endif()
endfunction()

# corvex_unit_tests(<target>...): one googletest program per test_*.cpp of the calling folder,
# linked against the given targets, one CTest test per case.
function(corvex_unit_tests)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
  endforeach()
endfunction()
