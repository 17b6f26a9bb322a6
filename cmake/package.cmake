# Installation (cmake --install, any prefix: /usr, ~/.local) and the Debian package (CPack, in
# scripts/package): the program, its desktop entry, its icon in the hicolor theme, the AppStream
# metainfo and the licence text.
include(GNUInstallDirs)

set(ORVANTA_APP_ID com.orvanta.supply-client)
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS orvanta RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_dir}/${ORVANTA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The mark the page shows, drawn at each size by scripts/render-icons, and the drawing itself.
file(GLOB icon_sizes LIST_DIRECTORIES true RELATIVE ${packaging_dir}/icons/hicolor ${packaging_dir}/icons/hicolor/*)
foreach(size IN LISTS icon_sizes)
  install(FILES ${packaging_dir}/icons/hicolor/${size}/apps/${ORVANTA_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/ui/public/favicon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${ORVANTA_APP_ID}.svg)
# The release's date: SOURCE_DATE_EPOCH when set (a reproducible build), else the day of the
# configuration.
string(TIMESTAMP ORVANTA_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${packaging_dir}/${ORVANTA_APP_ID}.metainfo.xml ${CMAKE_CURRENT_BINARY_DIR}/${ORVANTA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ORVANTA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Where Debian looks for a package's licence; the same place under any other prefix.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# The Debian package orvanta_<version>_amd64.deb. Its program is built with the package kind
# deb (ORVANTA_BUNDLE_TYPE): scripts/package sets it.
set(ORVANTA_PACKAGE_MAINTAINER "Orvanta <support@orvanta.example>" CACHE STRING "The Debian package's maintainer")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "orvanta Supply Client")
set(CPACK_PACKAGE_CONTACT ${ORVANTA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVANTA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://orvanta.example/)
# The long description under the summary; CPack indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The supply client of the Orvanta distributed inference platform: a desktop
program with which a person shares an idle GPU or CPU. It logs in, downloads
models and engine runtimes, starts local inference engines, registers the
machine as a node that takes on the platform's inference tasks, and shows the
earnings and withdrawals.")
# The libraries' packages from dpkg-shlibdeps; the desktop's tools beside them: xdg-mime
# registers the orvanta:// scheme, pkexec asks for the password an update's installation needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
# The package holds the program alone of what the build makes: cpack (and an install target)
# builds nothing more first; scripts/package builds the program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
