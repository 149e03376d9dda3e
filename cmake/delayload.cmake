# Delay-loaded system libraries: the user interface, shell and OLE libraries are loaded at their
# first call, so a run that never needs them (the archiver program's path) starts as fast as a
# program that imports only the kernel. Each .def lists just the functions the program calls.
function(link_delay_loaded target)
  find_program(MINGW_DLLTOOL NAMES ${MINGW_TRIPLET}-dlltool x86_64-w64-mingw32-dlltool)
  if(NOT MINGW_DLLTOOL OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_libraries(${target} PRIVATE ${ARGN})
    return()
  endif()
  foreach(library ${ARGN})
    set(def ${PROJECT_SOURCE_DIR}/cmake/delayload/${library}.def)
    set(archive ${CMAKE_BINARY_DIR}/delayload/lib${library}_delay.a)
    add_custom_command(OUTPUT ${archive}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/delayload
      COMMAND ${MINGW_DLLTOOL} --input-def ${def} --output-delaylib ${archive}
      DEPENDS ${def} VERBATIM)
    target_sources(${target} PRIVATE ${archive})
    target_link_libraries(${target} PRIVATE ${archive})
  endforeach()
  target_link_libraries(${target} PRIVATE delayimp)
endfunction()
