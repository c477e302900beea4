# Cross build of the Windows programs on Debian:
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake
# Qt for Windows comes from tools/install-deps-windows.sh ($KESTROVA_WIN_CACHE/qt, by default
# ~/.cache/kestrova-win/qt); Debian's own moc, rcc and uic (the same Qt release) are its host
# tools. ctest runs the Windows test programs under Wine through tools/wine-run.sh.
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64-gcc.cmake")

if(DEFINED ENV{KESTROVA_WIN_CACHE})
  set(KESTROVA_WIN_QT "$ENV{KESTROVA_WIN_CACHE}/qt")
else()
  set(KESTROVA_WIN_QT "$ENV{HOME}/.cache/kestrova-win/qt")
endif()
# As Qt's own toolchain file does: the root is Qt's folder, the prefix its lib/cmake (the same
# folder as both would be joined into a path that does not exist).
list(APPEND CMAKE_FIND_ROOT_PATH "${KESTROVA_WIN_QT}")
list(APPEND CMAKE_PREFIX_PATH "${KESTROVA_WIN_QT}/lib/cmake")
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# The MinGW runtime DLLs (libstdc++, libgcc_s, winpthread) and Qt's are found through WINEPATH.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE _kestrova_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                OUTPUT_VARIABLE _kestrova_winpthread OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_kestrova_libstdcxx "${_kestrova_libstdcxx}" REALPATH)
get_filename_component(_kestrova_winpthread "${_kestrova_winpthread}" REALPATH)
get_filename_component(_kestrova_libstdcxx_dir "${_kestrova_libstdcxx}" DIRECTORY)
get_filename_component(_kestrova_winpthread_dir "${_kestrova_winpthread}" DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh"
    --dll-dir "${KESTROVA_WIN_QT}/bin"
    --dll-dir "${_kestrova_libstdcxx_dir}"
    --dll-dir "${_kestrova_winpthread_dir}"
    --)
