# only_libraries(<source dir>): fails unless the project added from that folder puts nothing
# into this build but its header libraries and the schema header's generator: none of its
# programs, tests or benchmarks.
function(only_libraries dir)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$")
      message(FATAL_ERROR "add_subdirectory(${CORVEX_SOURCE_DIR}) adds ${target} (${type}) to this build")
    endif()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    only_libraries(${subdir})
  endforeach()
endfunction()
