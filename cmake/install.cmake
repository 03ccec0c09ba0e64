# Installation and the Debian package.
#
#   cmake --install BUILD [--prefix /usr]        # or DESTDIR=/tmp/x cmake --install BUILD
#   cmake --build BUILD --target package         # BUILD/tarvo_VERSION_ARCH.deb
#
# Installs the four programs, the desktop entry, the application icon in the
# hicolor theme (rendered at build time from the window's own resources), the
# simulator's 400 kHz settings file, the documentation with the pictures the
# README shows and, when built, the tarvo Python module (its install rule is
# in python/). The package target builds only what is installed, no test.
include(GNUInstallDirs)

foreach(program tarvo tarvo-cli tarvo-sim tarvo-dataserver)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET tarvo AND TARGET tarvo_ui_resources)
  # The icon is drawn in code; a small program writes its images as PNG
  # files, one per size the resources hold, in the theme's directory layout.
  find_package(PNG REQUIRED)
  add_executable(tarvo-render-icon ${PROJECT_SOURCE_DIR}/packaging/render_icon.cpp)
  target_link_libraries(tarvo-render-icon PRIVATE tarvo::ui_resources PNG::PNG)
  set(tarvo_icon_dir ${PROJECT_BINARY_DIR}/packaging/icons)
  set(tarvo_icon_stamp ${PROJECT_BINARY_DIR}/packaging/icons.stamp)
  add_custom_command(OUTPUT ${tarvo_icon_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${tarvo_icon_dir}
    COMMAND tarvo-render-icon ${tarvo_icon_dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${tarvo_icon_stamp}
    DEPENDS tarvo-render-icon
    COMMENT "Rendering the application icon")
  add_custom_target(tarvo-icons ALL DEPENDS ${tarvo_icon_stamp})

  install(DIRECTORY ${tarvo_icon_dir}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvo.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvo-dataserver.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/tools/sim/conf-56-400k.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/dataserver-protocol.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pictures the README links, at the same relative paths beside it.
install(FILES ${PROJECT_SOURCE_DIR}/docs/images/connected.png ${PROJECT_SOURCE_DIR}/docs/images/dataserver.png
  ${PROJECT_SOURCE_DIR}/docs/images/dataserver-live.png
  ${PROJECT_SOURCE_DIR}/docs/images/scripting.png
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs/images)

# Installs into a scratch DESTDIR and checks the files and each program's
# --version and --help, then builds the Debian package from the same build
# (the order the README gives) and checks its contents. Both write the
# build's install_manifest.txt, so they are one test.
# The unattended scripts/run connects, streams and records without a word
# from the toolkit or the X tools.
if(TARVO_BUILD_TESTS AND TARGET tarvo)
  add_test(NAME Install.FilesProgramsAndPackage
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-exec ${PROJECT_SOURCE_DIR}/tests/install/check-install
            ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(Install.FilesProgramsAndPackage PROPERTIES TIMEOUT 300)
  if(TARGET tarvo-sim AND TARGET tarvo-dataserver)
    add_test(NAME Run.UnattendedConnectsStreamsAndRecords
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-exec ${PROJECT_SOURCE_DIR}/tests/install/check-run
              ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    # The whole window, as the GUI tests run it: GTK's caches for the life of
    # the process are not leaks of ours, and under ThreadSanitizer GTK's own
    # threads report races inside the toolkit.
    set_tests_properties(Run.UnattendedConnectsStreamsAndRecords PROPERTIES TIMEOUT 300 LABELS gui
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
    if(TARVO_SANITIZE MATCHES "thread")
      set_tests_properties(Run.UnattendedConnectsStreamsAndRecords PROPERTIES DISABLED TRUE)
    endif()
  endif()
endif()

# The Debian package. Its dependencies come from the programs' shared
# libraries (dpkg-shlibdeps).
set(TARVO_PACKAGE_MAINTAINER "Tarvo client maintainers <tarvo@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The toolkit's theme draws its check marks from SVG images: without the SVG
# loader (only a recommendation of the toolkit) the boxes lose them and every
# start warns. The README's way of running the simulator and the programs in
# a network namespace of their own needs ip (iproute2).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librsvg2-common, iproute2")
# The Python module is built for one interpreter version and needs numpy at
# run time; shlibdeps sees neither.
if(TARVO_BUILD_PYTHON)
  math(EXPR tarvo_python_next "${Python_VERSION_MINOR} + 1")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), "
    "python3 (<< ${Python_VERSION_MAJOR}.${tarvo_python_next}), python3-numpy")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description; the synopsis is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The window tarvo finds Tarvo devices on the local networks, connects to one,
edits its settings, starts and stops its sample stream and feeds the samples
to a data server on the same computer. With it come tarvo-cli (the device
link, discovery and settings from a shell), tarvo-sim (a device simulator),
tarvo-dataserver (a data server that records to HDF5 files) and the Python
module tarvo for scripts.")
# CMake's own package target depends on everything the build makes, tests
# and benchmarks included. Under another name the configuration gets no such
# target, and ours builds only the installed targets before packing them.
# A build directory configured before keeps the old name's file, which would
# bring the old target back.
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/TarvoPackageConfig.cmake)
file(REMOVE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
set(tarvo_installed)
foreach(target tarvo tarvo-cli tarvo-sim tarvo-dataserver tarvo-icons tarvo_python)
  if(TARGET ${target})
    list(APPEND tarvo_installed ${target})
  endif()
endforeach()
add_custom_target(package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CPACK_OUTPUT_CONFIG_FILE}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  USES_TERMINAL
  COMMENT "Building the Debian package")
add_dependencies(package ${tarvo_installed})
