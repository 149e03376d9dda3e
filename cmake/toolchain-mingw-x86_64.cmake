# The Windows build: MinGW-w64's GCC.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-x86_64-common.cmake)

# The posix thread model is what Debian selects by default; either works, we link it statically.
find_program(CMAKE_C_COMPILER NAMES ${MINGW_TRIPLET}-gcc-posix ${MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${MINGW_TRIPLET}-g++-posix ${MINGW_TRIPLET}-g++ REQUIRED)
