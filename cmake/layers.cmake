# The library's layers. Each folder of the library is one layer: an object
# library of the folder's sources, with the folder on its own include path
# and on that of every layer above it. A layer links only the layers below
# it (BELOW), so a header of a higher layer is not even on its include path;
# tools/check_layers.py holds the order and checks every include against it.
# The objects of every layer go into the one archive, libtallow.a (fileio/).
#
#   tallow_layer(<name> [BELOW <layer>...] SOURCES <file>...)
#
# defines tallow_<name> (the objects) and tallow_internal_<name> (for the
# programs, tests and benchmarks built here: the archive, with the headers
# of this layer and of those below it).
function(tallow_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BELOW;SOURCES")
  add_library(tallow_${name} OBJECT ${arg_SOURCES})
  target_include_directories(tallow_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(below ${arg_BELOW})
    if(NOT TARGET tallow_${below})
      message(FATAL_ERROR "layer ${name}: the layer below it, ${below}, must come first")
    endif()
    target_link_libraries(tallow_${name} PUBLIC tallow_${below})
    get_property(below_dirs GLOBAL PROPERTY TALLOW_LAYER_DIRS_${below})
    list(APPEND dirs ${below_dirs})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set_property(GLOBAL PROPERTY TALLOW_LAYER_DIRS_${name} ${dirs})
  set_property(GLOBAL APPEND PROPERTY TALLOW_LAYERS tallow_${name})

  add_library(tallow_internal_${name} INTERFACE)
  target_include_directories(tallow_internal_${name} INTERFACE ${dirs})
  target_link_libraries(tallow_internal_${name} INTERFACE tallow)
endfunction()
