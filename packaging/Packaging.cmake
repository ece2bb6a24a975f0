# Debian and RPM packages of the program: `cpack -G DEB` and `cpack -G RPM` in the build folder
# (after building) give ivra-qor-desktop_<version>_amd64.deb and ivra-qor-desktop-<version>-1.x86_64.rpm,
# each named the way its own tools name packages.
#
# The executable inside each package is a copy whose bundle-kind marker names the package format,
# so that the updater installs the next release the same way; the built executable keeps "APP".
# AppImages are not made here.
#
# Both packages are meant to pass lintian, rpmlint, appstreamcli and desktop-file-validate
# (tests/e2e/packaging_test.py runs them). The library dependencies are never listed by hand:
# dpkg-shlibdeps and rpm's automatic requirements read them from the executable as linked.

find_package(Python3 COMPONENTS Interpreter)
find_program(IVRA_IMAGEMAGICK_CONVERT convert)
find_program(IVRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT Python3_Interpreter_FOUND OR NOT IVRA_IMAGEMAGICK_CONVERT OR NOT IVRA_DPKG_SHLIBDEPS)
  message(STATUS "packaging: python3, ImageMagick's convert or dpkg-shlibdeps is missing; no packages can be made")
  return()
endif()

set(ivra_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(ivra_packaging_build_dir ${CMAKE_BINARY_DIR}/packaging)
set(ivra_icon_build_dir ${ivra_packaging_build_dir}/icons)

# What the packages say about the program comes from the configuration the program embeds, so that
# the software centre, the launcher and the running program agree. The version is the project's
# (the configuration template takes it from there); a configuration of one's own must carry the same,
# or the package would announce another version than the one the updater compares.
file(READ ${IVRA_CONFIG_FILE} ivra_config_json)
string(JSON IVRA_APP_ID GET "${ivra_config_json}" identifier)
string(JSON IVRA_PRODUCT_NAME GET "${ivra_config_json}" productName)
string(JSON IVRA_VERSION GET "${ivra_config_json}" version)
if(NOT IVRA_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging: ${IVRA_CONFIG_FILE} says version ${IVRA_VERSION}, the project is ${PROJECT_VERSION}")
endif()
set(IVRA_PACKAGE_NAME ivra-qor-desktop)
set(IVRA_VENDOR "Ivra")
set(IVRA_MAINTAINER "Ivra Business desktop team <desktop@${IVRA_SERVICE_DOMAIN}>")
set(IVRA_HOMEPAGE "https://${IVRA_SERVICE_DOMAIN}/")
set(IVRA_SUMMARY "Desktop client for the Ivra Business web application")
# The long description is written once, wrapped for the package tools (which show it as it is), and
# turned into paragraphs for the metainfo.
set(ivra_description_file ${ivra_packaging_dir}/description.txt)
file(READ ${ivra_description_file} IVRA_DESCRIPTION)
string(STRIP "${IVRA_DESCRIPTION}" IVRA_DESCRIPTION)
string(REPLACE "&" "&amp;" ivra_description_xml "${IVRA_DESCRIPTION}")
string(REPLACE "<" "&lt;" ivra_description_xml "${ivra_description_xml}")
string(REPLACE "\n\n" "</p>\n    <p>" ivra_description_xml "${ivra_description_xml}")
string(REPLACE "\n" " " ivra_description_xml "${ivra_description_xml}")
string(REPLACE "</p> " "</p>\n" ivra_description_xml "${ivra_description_xml}")
set(IVRA_DESCRIPTION_XML "    <p>${ivra_description_xml}</p>")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ivra_description_file} ${IVRA_CONFIG_FILE})

set(ivra_metainfo ${ivra_packaging_build_dir}/${IVRA_APP_ID}.metainfo.xml)
set(ivra_copyright ${ivra_packaging_build_dir}/copyright)
set(ivra_manual_page ${ivra_packaging_build_dir}/${IVRA_PACKAGE_NAME}.1)
configure_file(${ivra_packaging_dir}/metainfo.xml.in ${ivra_metainfo} @ONLY)
configure_file(${ivra_packaging_dir}/copyright.in ${ivra_copyright} @ONLY)
configure_file(${ivra_packaging_dir}/${IVRA_PACKAGE_NAME}.1.in ${ivra_manual_page} @ONLY)

# The desktop's icon theme wants PNGs; both sizes come from the embedded 32x32 RGBA icon. The
# large one is scaled by pixel replication, which keeps a small pixel icon sharp.
set(ivra_icon_32 ${ivra_icon_build_dir}/32x32/ivra-qor-desktop.png)
set(ivra_icon_256 ${ivra_icon_build_dir}/256x256/ivra-qor-desktop.png)
add_custom_command(
  OUTPUT ${ivra_icon_32} ${ivra_icon_256}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ivra_icon_build_dir}/32x32 ${ivra_icon_build_dir}/256x256
  COMMAND ${IVRA_IMAGEMAGICK_CONVERT} -size 32x32 -depth 8 rgba:${IVRA_ICON_FILE} -strip png32:${ivra_icon_32}
  COMMAND ${IVRA_IMAGEMAGICK_CONVERT} -size 32x32 -depth 8 rgba:${IVRA_ICON_FILE} -scale 256x256 -strip
          png32:${ivra_icon_256}
  DEPENDS ${IVRA_ICON_FILE}
  COMMENT "Making the desktop icons"
  VERBATIM)

# Debian wants manual pages and change logs gzip-compressed at the highest level without a name or
# time stamp in the header (so that two builds give the same bytes); rpm leaves an already
# compressed page alone.
set(ivra_manual_page_gz ${ivra_manual_page}.gz)
set(ivra_debian_changelog ${ivra_packaging_build_dir}/changelog.gz)
set(ivra_rpm_changelog ${ivra_packaging_build_dir}/rpm-changelog)
set(CPACK_RPM_PACKAGE_RELEASE 1)
add_custom_command(
  OUTPUT ${ivra_manual_page_gz}
  COMMAND ${Python3_EXECUTABLE} -c
          "import gzip,sys; open(sys.argv[2],'wb').write(gzip.compress(open(sys.argv[1],'rb').read(),9,mtime=0))"
          ${ivra_manual_page} ${ivra_manual_page_gz}
  DEPENDS ${ivra_manual_page}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_command(
  OUTPUT ${ivra_debian_changelog} ${ivra_rpm_changelog}
  COMMAND ${Python3_EXECUTABLE} ${ivra_packaging_dir}/make-changelogs.py ${ivra_metainfo} ${PROJECT_VERSION}
          ${CPACK_RPM_PACKAGE_RELEASE} ${IVRA_MAINTAINER} ${ivra_debian_changelog} ${ivra_rpm_changelog}
  DEPENDS ${ivra_metainfo} ${ivra_packaging_dir}/make-changelogs.py
  COMMENT "Writing the package change logs"
  VERBATIM)
add_custom_target(ivra_package_files ALL
  DEPENDS ${ivra_icon_32} ${ivra_icon_256} ${ivra_manual_page_gz} ${ivra_debian_changelog} ${ivra_rpm_changelog})

set(ivra_docdir share/doc/${IVRA_PACKAGE_NAME})
install(FILES ${ivra_packaging_dir}/ivra-qor-desktop.desktop DESTINATION share/applications)
install(FILES ${ivra_icon_32} DESTINATION share/icons/hicolor/32x32/apps)
install(FILES ${ivra_icon_256} DESTINATION share/icons/hicolor/256x256/apps)
install(FILES ${ivra_metainfo} DESTINATION share/metainfo)
install(FILES ${ivra_manual_page_gz} DESTINATION share/man/man1)
install(FILES ${ivra_copyright} ${ivra_debian_changelog} DESTINATION ${ivra_docdir})

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME ${IVRA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${IVRA_VENDOR})
set(CPACK_PACKAGE_CONTACT ${IVRA_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL ${IVRA_HOMEPAGE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${IVRA_SUMMARY})
set(CPACK_PACKAGE_DESCRIPTION ${IVRA_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The desktop entry and the icon theme expect the files below /usr.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${ivra_packaging_dir}/PatchBundleKind.cmake)
# Read by PatchBundleKind.cmake, which runs inside cpack and sees only CPACK_ variables.
set(CPACK_IVRA_PYTHON ${Python3_EXECUTABLE})
set(CPACK_IVRA_PATCHER ${ivra_packaging_dir}/patch-bundle-kind.py)

# What the program runs besides its libraries: xdg-utils opens links and registers the scheme
# (xdg-mime), desktop-file-utils refreshes the scheme's handler cache, pkexec or sudo install an
# update as root, and bubblewrap with xdg-dbus-proxy confine the web view's page processes. Every
# label is Korean: without a font with Hangul the menu shows empty boxes, but any Korean font does,
# so one is recommended rather than required; likewise the Korean and English dictionaries that the
# spelling check in text fields uses when they are there. The password dialogs are needed only when pkexec is
# not there.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, desktop-file-utils, pkexec | sudo, bubblewrap, xdg-dbus-proxy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-nanum | fonts-noto-cjk, hunspell-ko, hunspell-en-us")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
# SPDX's form for a licence that has no SPDX identifier.
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_REQUIRES "xdg-utils, desktop-file-utils, (polkit or sudo), bubblewrap, xdg-dbus-proxy")
set(CPACK_RPM_PACKAGE_DESCRIPTION ${IVRA_DESCRIPTION})
set(CPACK_RPM_CHANGELOG_FILE ${ivra_rpm_changelog})
# CPack has no variables for Packager and Recommends, and leaves its Suggests out with Debian's
# rpm ("not supported in provided rpmbuild"); the lines go into the preamble CPack writes for rpmbuild.
# font(:lang=ko) is what the fonts' own packages provide for Korean, whatever a distribution
# calls them.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "Packager: ${IVRA_MAINTAINER}
Recommends: font(:lang=ko)
Recommends: hunspell-ko
Recommends: hunspell-en-US
Suggests: (zenity or kdialog)
# The build-id links under /usr/lib/.build-id would be owned by this package and clash with a
# debug package of the same build.
%define _build_id_links none")
# Directories the icon theme, the desktop and the documentation own; this package only puts files
# into them.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications
    /usr/share/icons
    /usr/share/icons/hicolor
    /usr/share/icons/hicolor/32x32
    /usr/share/icons/hicolor/32x32/apps
    /usr/share/icons/hicolor/256x256
    /usr/share/icons/hicolor/256x256/apps
    /usr/share/metainfo
    /usr/share/man
    /usr/share/man/man1)

include(CPack)
