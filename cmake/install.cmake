# `cmake --install` (make install PREFIX=...): the programs, the static
# library with its public headers under include/tallow/, a CMake package
# (find_package(tallow) gives tallow::tallow) and a pkg-config file (tallow).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library's include directory in the installed interface (fileio/CMakeLists.txt) says the same.
set(TALLOW_INSTALL_INCLUDEDIR include/tallow)
set(TALLOW_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tallow)
set(TALLOW_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(program tallow_fit tallow_convert tallow_apply)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The library is C++ inside; a consumer that links with the C compiler must
# be given the C++ runtime (and the math library it uses) explicitly. A C++
# link brings them itself.
set_property(TARGET tallow APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  "$<INSTALL_INTERFACE:$<$<LINK_LANGUAGE:C>:stdc++;m>>")

install(TARGETS tallow EXPORT tallowTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# records.h and fileio.h (C), fileio_messages.hpp (the C interface's messages
# for C++ programs), tallow.hpp (C++), the parts it includes and format.hpp.
set(TALLOW_PUBLIC_HEADERS records.h fileio.h fileio_messages.hpp tallow.hpp error.hpp format.hpp
                           options.hpp interrupt.hpp byte_reader.hpp)
list(TRANSFORM TALLOW_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/tallow/)
install(FILES ${TALLOW_PUBLIC_HEADERS} DESTINATION ${TALLOW_INSTALL_INCLUDEDIR})

install(EXPORT tallowTargets NAMESPACE tallow:: FILE tallowTargets.cmake
  DESTINATION ${TALLOW_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tallowConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tallowConfig.cmake
  INSTALL_DESTINATION ${TALLOW_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tallowConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tallowConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tallowConfigVersion.cmake
  DESTINATION ${TALLOW_INSTALL_CMAKEDIR})

# The prefix is found from the .pc file's own place, so the file stays right
# whatever prefix `cmake --install --prefix` is given.
file(RELATIVE_PATH TALLOW_PC_TO_PREFIX /prefix/${TALLOW_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" TALLOW_PC_TO_PREFIX "${TALLOW_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tallow.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tallow.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tallow.pc DESTINATION ${TALLOW_INSTALL_PKGCONFIGDIR})
