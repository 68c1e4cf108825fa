# One static library per subsystem folder, made of every .cpp in the folder
# (and in the extra folders given). A folder without sources yet makes no library.
function(zr_subsystem_library name)
  cmake_parse_arguments(A "" "" "DIRS;LIBS" ${ARGN})
  set(dirs "${CMAKE_CURRENT_SOURCE_DIR}" ${A_DIRS})
  set(srcs "")
  foreach(d IN LISTS dirs)
    file(GLOB s CONFIGURE_DEPENDS "${d}/*.cpp" "${d}/*.c")
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC zr_common ${A_LIBS})
endfunction()

# Common include paths and settings for all library code.
add_library(zr_common INTERFACE)
target_include_directories(zr_common INTERFACE
  "${PROJECT_SOURCE_DIR}/include" "${ZR_GENERATED_DIR}")
target_include_directories(zr_common SYSTEM INTERFACE "${P11KIT_INCLUDE_DIR}")
target_compile_definitions(zr_common INTERFACE ZR_INSTALL_ROOT="${ZR_INSTALL_ROOT}")
target_link_libraries(zr_common INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
foreach(d share/source share/source/multilang share/softcrypto share/SM2
          token/device token/objects token/p11 token/gm)
  target_include_directories(zr_common INTERFACE "${PROJECT_SOURCE_DIR}/${d}")
endforeach()
