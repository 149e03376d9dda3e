# A second compiler for the Windows build: clang targeting MinGW-w64, with the MinGW GCC's
# headers, runtime and libstdc++, so that the Windows code is checked by two front ends.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-x86_64-common.cmake)

find_program(CMAKE_C_COMPILER NAMES clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLET})

# Clang does not find Debian's MinGW libstdc++ by itself: take the newest GCC of the posix model.
file(GLOB mingw_gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/${MINGW_TRIPLET}/*-posix)
list(SORT mingw_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET mingw_gcc_dirs 0 MINGW_GCC_DIR)
set(cxx_includes
  "-isystem ${MINGW_GCC_DIR}/include/c++"
  "-isystem ${MINGW_GCC_DIR}/include/c++/${MINGW_TRIPLET}"
  "-isystem ${MINGW_GCC_DIR}/include/c++/backward")
list(JOIN cxx_includes " " cxx_includes)
set(CMAKE_CXX_FLAGS_INIT "${cxx_includes}")
# -pthread: libstdc++ of the posix model needs winpthreads after it on the link line.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${MINGW_GCC_DIR} -pthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${MINGW_GCC_DIR} -pthread")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-L${MINGW_GCC_DIR} -pthread")
