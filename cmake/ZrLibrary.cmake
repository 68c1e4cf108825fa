# zr_subsystem_library(name [DIRS dir...] [SOURCES file...] [LIBS lib...])
# One static library per subsystem folder, made of every .cpp and .c in the
# folder and in DIRS, plus the files named in SOURCES. A folder without sources
# yet makes no library.
#
# Its headers are the target <name>_headers: the folder, DIRS and the folders
# of SOURCES, and nothing else. Linking the library brings them.
function(zr_subsystem_library name)
  cmake_parse_arguments(A "" "" "DIRS;SOURCES;LIBS" ${ARGN})
  set(dirs "${CMAKE_CURRENT_SOURCE_DIR}" ${A_DIRS})
  set(srcs "")
  foreach(d IN LISTS dirs)
    file(GLOB s CONFIGURE_DEPENDS "${d}/*.cpp" "${d}/*.c")
    list(APPEND srcs ${s})
  endforeach()
  foreach(f IN LISTS A_SOURCES)
    get_filename_component(f "${f}" ABSOLUTE)
    get_filename_component(d "${f}" DIRECTORY)
    list(APPEND srcs "${f}")
    list(APPEND dirs "${d}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)

  add_library(${name}_headers INTERFACE)
  target_include_directories(${name}_headers INTERFACE ${dirs})
  target_link_libraries(${name}_headers INTERFACE zr_common)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${name}_headers ${A_LIBS})
endfunction()

# zr_layer(name [USES layer...])
# Where a subsystem sits among the others. USES: the layers below it, whose
# headers its own headers may include and whose code it links. Nothing calls
# up: what a layer needs from above is an interface it declares itself.
function(zr_layer name)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  foreach(u IN LISTS L_USES)
    target_link_libraries(${name}_headers INTERFACE ${u}_headers)
    if(TARGET ${name} AND TARGET ${u})
      target_link_libraries(${name} PUBLIC ${u})
    endif()
  endforeach()
endfunction()

# What all library code shares: the public headers (include/), the generated
# build settings and the PKCS#11 types. The subsystems' own folders are not on
# it: each comes with its library.
add_library(zr_common INTERFACE)
target_include_directories(zr_common INTERFACE
  "${PROJECT_SOURCE_DIR}/include" "${ZR_GENERATED_DIR}")
target_include_directories(zr_common SYSTEM INTERFACE "${P11KIT_INCLUDE_DIR}")
target_compile_definitions(zr_common INTERFACE ZR_INSTALL_ROOT="${ZR_INSTALL_ROOT}")
target_link_libraries(zr_common INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
