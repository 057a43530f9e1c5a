# What `cmake --install` (and so `make install`) puts under the prefix: the
# program and its window executable, its manual page, desktop entry, icon,
# bash completion, the systemd units of the metrics timer (installed, never
# enabled) and docs.
# Everything is in the one component "prioscope", so a test can install it
# into a scratch directory with its own manifest (install_manifest_prioscope.txt)
# without replacing the install_manifest.txt that `make uninstall` reads.
include(GNUInstallDirs)

install(TARGETS prioscope
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT prioscope)
# The window executable, which the program finds at this path relative to its own.
install(TARGETS prioscope_window
  RUNTIME DESTINATION ${PRIOSCOPE_WINDOW_DIR}
  COMPONENT prioscope)
install(FILES man/prioscope.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT prioscope)
install(FILES data/prioscope.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT prioscope)
install(FILES data/prioscope.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  COMPONENT prioscope)
install(FILES completion/prioscope.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME prioscope
  COMPONENT prioscope)
# Under the prefix: systemd reads /usr/local/lib/systemd/system too. (The
# Debian package moves them to /lib/systemd/system, see debian/rules.)
set(PRIOSCOPE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "systemd unit directory, relative to the prefix")
# The service runs the installed binary by its absolute path, so it is written
# at install time, when the prefix is known (cmake --install --prefix may give
# another one than the configure step).
install(CODE "
  set(PRIOSCOPE_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/prioscope\")
  configure_file(\"${PROJECT_SOURCE_DIR}/data/prioscope-metrics.service.in\"
    \"${PROJECT_BINARY_DIR}/units/prioscope-metrics.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${PRIOSCOPE_SYSTEMD_UNIT_DIR}\" TYPE FILE
    FILES \"${PROJECT_BINARY_DIR}/units/prioscope-metrics.service\"
          \"${PROJECT_SOURCE_DIR}/data/prioscope-metrics.timer\")
" COMPONENT prioscope)
install(FILES LICENSE README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT prioscope)
