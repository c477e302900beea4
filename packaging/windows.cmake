# Windows: the programs with the DLLs and Qt plugins they need in one folder, as an NSIS installer
# (kestrova-<version>-win64-setup.exe) and a portable ZIP: cpack -G "NSIS;ZIP" in the build folder.

# Each program carries the icon and its version in its file properties. kestrova.ico was made
# from kestrova.svg with Debian's rsvg-convert and icotool (librsvg2-bin, icoutils):
#   for s in 16 24 32 48 64 256; do rsvg-convert -w $s -h $s kestrova.svg -o $s.png; done
#   icotool -c -o kestrova.ico 16.png 24.png 32.png 48.png 64.png -r 256.png
set(KESTROVA_ICON "${CMAKE_CURRENT_SOURCE_DIR}/kestrova.ico")
set(KESTROVA_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},0,0")
set(KESTROVA_RC_DESCRIPTION_kestrova "Kestrova - Firmware schreiben")
set(KESTROVA_RC_DESCRIPTION_kestrova-flash "Kestrova - Firmware schreiben (Kommandozeile)")
foreach(program IN LISTS KESTROVA_PROGRAMS)
  target_link_libraries(${program} PRIVATE kestrova_program_info)
  set(KESTROVA_RC_DESCRIPTION "${KESTROVA_RC_DESCRIPTION_${program}}")
  configure_file(windows/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/windows/${program}.rc @ONLY)
  target_sources(${program} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/windows/${program}.rc)
endforeach()

# Everything goes into the install folder's top: Windows finds a program's DLLs beside it, and Qt
# its plugins in the platforms/ and styles/ folders there.
install(TARGETS ${KESTROVA_PROGRAMS} RUNTIME DESTINATION .)
set(KESTROVA_RUNTIME_FILES "")
foreach(qt_library Core Gui Widgets)
  install(FILES $<TARGET_FILE:Qt6::${qt_library}> DESTINATION .)
  list(APPEND KESTROVA_RUNTIME_FILES Qt6${qt_library}.dll)
endforeach()
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
list(APPEND KESTROVA_RUNTIME_FILES platforms/qwindows.dll)
if(TARGET Qt6::QWindowsVistaStylePlugin)
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)
  list(APPEND KESTROVA_RUNTIME_FILES styles/qwindowsvistastyle.dll)
endif()
# The MinGW runtime of the posix compilers.
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(path "${path}" REALPATH)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${runtime} of ${CMAKE_CXX_COMPILER} not found")
  endif()
  install(FILES "${path}" DESTINATION .)
  list(APPEND KESTROVA_RUNTIME_FILES ${runtime})
endforeach()
# install --strip (which cpack uses) strips only the programs; the DLLs are stripped the same way
# once they are in place.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(file ${KESTROVA_RUNTIME_FILES})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"strip \${file} failed\")
      endif()
    endforeach()
  endif()")

# The README, our licence and those of the libraries that come with the programs: Qt under the
# LGPL version 3 (which builds on the GPL version 3), the MinGW runtime under GCC's runtime
# exception.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION licenses RENAME kestrova.txt)
install(FILES /usr/share/common-licenses/LGPL-3 DESTINATION licenses RENAME Qt-LGPL-3.txt)
install(FILES /usr/share/common-licenses/GPL-3 DESTINATION licenses RENAME GPL-3.txt)

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_PACKAGE_NAME kestrova)
# Its registry keys are Software\Kestrova\Kestrova (vendor, then product).
set(CPACK_PACKAGE_VENDOR Kestrova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware writer for Kestrova devices over the serial line")
set(CPACK_PACKAGE_FILE_NAME kestrova-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Kestrova)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Values reach cpack as written here, quotes and backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)
# The installer gets its name's -setup in the per-generator settings below.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/windows/cpack-options.cmake)

# A 64-bit installer, into "Program Files" rather than "Program Files (x86)", whose uninstaller
# leaves no registry key behind.
set(CPACK_NSIS_DEFINES "!include \"${CMAKE_CURRENT_SOURCE_DIR}/windows/installer.nsh\"")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# The name the installer shows, and its Start-menu folder.
set(CPACK_NSIS_PACKAGE_NAME Kestrova)
set(CPACK_NSIS_DISPLAY_NAME "Kestrova ${PROJECT_VERSION}")
set(CPACK_NSIS_MUI_ICON ${KESTROVA_ICON})
set(CPACK_NSIS_MUI_UNIICON ${KESTROVA_ICON})
set(CPACK_NSIS_INSTALLED_ICON_NAME kestrova.exe)
set(CPACK_NSIS_URL_INFO_ABOUT "${KESTROVA_HOMEPAGE}")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The Start-menu entry for the window; its icon is the one in kestrova.exe, which lies in the
# install folder's top rather than in a bin folder.
set(CPACK_PACKAGE_EXECUTABLES kestrova Kestrova)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
include(CPack)
