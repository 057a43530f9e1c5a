# What `cmake --install` (and so `make install`) puts under the prefix: the
# program, its manual page, desktop entry, icon, bash completion and docs.
# Everything is in the one component "prioscope", so a test can install it
# into a scratch directory with its own manifest (install_manifest_prioscope.txt)
# without replacing the install_manifest.txt that `make uninstall` reads.
include(GNUInstallDirs)

install(TARGETS prioscope
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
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
install(FILES LICENSE README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT prioscope)
