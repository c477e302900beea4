# Linux: the programs' install rules, manual pages, desktop files and the Debian package
# (cpack -G DEB in the build folder).

# Debian wants manual pages and the changelog compressed with gzip -9n (no name or time stamp in
# the header, so the package builds the same twice). Done at configure time, so an install works
# after building any subset of the targets.
find_program(KESTROVA_GZIP gzip REQUIRED)
function(kestrova_gzip input output)
  execute_process(COMMAND ${KESTROVA_GZIP} -9nc ${input} OUTPUT_FILE ${output}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${input} failed")
  endif()
endfunction()

install(TARGETS ${KESTROVA_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(KESTROVA_PROVIDES_BINARIES "")
foreach(program IN LISTS KESTROVA_PROGRAMS)
  target_link_libraries(${program} PRIVATE kestrova_program_info)
  # Relocations resolved at start and then read-only, as Debian builds its programs.
  target_link_options(${program} PRIVATE LINKER:-z,relro,-z,now)
  configure_file(man/${program}.1 ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1 @ONLY)
  kestrova_gzip(${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1
                ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  string(APPEND KESTROVA_PROVIDES_BINARIES "    <binary>${program}</binary>\n")
endforeach()

install(FILES kestrova.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        RENAME ${KESTROVA_APP_ID}.desktop)
install(FILES kestrova.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KESTROVA_APP_ID}.svg)
configure_file(kestrova.metainfo.xml.in ${CMAKE_CURRENT_BINARY_DIR}/${KESTROVA_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${KESTROVA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The documentation folder: the README with the pages and pictures it links to, and the
# copyright file (with the licence) and changelog that Debian expects there.
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${KESTROVA_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${KESTROVA_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
configure_file(debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
kestrova_gzip(${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
              ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz debian/copyright
        DESTINATION ${KESTROVA_DOCDIR})

# The flashing station: kestrova-flash --loop as a systemd service with its settings. Only in the
# package (component "station", which a plain install leaves out): the service and its settings
# file belong to the system's own /lib and /etc, whatever prefix a source install chooses. The
# package has no maintainer scripts, so the service stays disabled until the administrator
# enables it; the settings file is a conffile, kept on upgrade and removal until a purge.
install(FILES kestrova-flash.service DESTINATION /lib/systemd/system
        COMPONENT station EXCLUDE_FROM_ALL)
install(FILES kestrova-flash.default DESTINATION /etc/default RENAME kestrova-flash
        COMPONENT station EXCLUDE_FROM_ALL)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "/etc/default/kestrova-flash\n")

# The programs that the CI's package stage expects in the package, each answering --version.
string(REPLACE ";" "\n" programs_lines "${KESTROVA_PROGRAMS}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/programs.txt "${programs_lines}\n")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KESTROVA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware writer for Kestrova devices over the serial line")
# The extended description, wrapped for dpkg: CPack indents each line and turns empty ones into
# the " ." paragraph separator.
set(CPACK_PACKAGE_DESCRIPTION [=[
Kestrova writes new firmware into a Kestrova device (a PIC24EP512-family
controller) through the device's serial bootloader, usually over a USB serial
adapter that runs at 708923 baud.

The window lets you choose the port, load a firmware file (a ROM container or
an Intel HEX file) and follow the write in its log. Ports keep their COM
numbers, and adapters plugged in or out are noticed at once.

The command-line flasher kestrova-flash writes several devices at once, for
scripts and production lines: exit codes, progress per port, JSON output and
a result log that survives a crash.

The simulated device kestrova-sim plays the bootloader on a pseudo-terminal,
for trying the tool without hardware.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME kestrova)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KESTROVA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
# Everything a plain install installs, and the station's files with their absolute paths (put
# under the package's root through DESTDIR).
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/" "${CMAKE_BINARY_DIR};${PROJECT_NAME};station;/")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
if(CMAKE_CROSSCOMPILING)
  # The package is for the machine the programs are built for (dpkg would name the build
  # machine's architecture), and its libraries are that machine's.
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
include(CPack)
