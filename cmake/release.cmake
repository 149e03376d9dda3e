# The release a Windows user downloads: a zip with the program, its companions and the
# installation text.
install(TARGETS backupm RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/INSTALL.txt DESTINATION .)
foreach(companion lha_program sevenzip_dll szcmd)
  if(TARGET ${companion})
    install(TARGETS ${companion} RUNTIME DESTINATION . LIBRARY DESTINATION .)
  endif()
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME backupm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
include(CPack)
