# Debian and RPM packages of the program: `cpack -G DEB` and `cpack -G RPM` in the build folder
# (after building) give ivra-qor-desktop_<version>_amd64.deb and .rpm.
#
# The executable inside each package is a copy whose bundle-kind marker names the package format,
# so that the updater installs the next release the same way; the built executable keeps "APP".
# AppImages are not made here.

find_package(Python3 COMPONENTS Interpreter)
find_program(IVRA_IMAGEMAGICK_CONVERT convert)
if(NOT Python3_Interpreter_FOUND OR NOT IVRA_IMAGEMAGICK_CONVERT)
  message(STATUS "packaging: python3 or ImageMagick's convert is missing; no packages can be made")
  return()
endif()

set(ivra_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(ivra_icon_build_dir ${CMAKE_BINARY_DIR}/packaging/icons)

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
add_custom_target(ivra_desktop_icons ALL DEPENDS ${ivra_icon_32} ${ivra_icon_256})

install(FILES ${ivra_packaging_dir}/ivra-qor-desktop.desktop DESTINATION share/applications)
install(FILES ${ivra_icon_32} DESTINATION share/icons/hicolor/32x32/apps)
install(FILES ${ivra_icon_256} DESTINATION share/icons/hicolor/256x256/apps)

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME ivra-qor-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ivra")
set(CPACK_PACKAGE_CONTACT "Ivra Business desktop team <desktop@${IVRA_SERVICE_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ivra Business desktop shell (remote URL, IPC 0)")
set(CPACK_PACKAGE_DESCRIPTION
    "The desktop client of the hosted business application Ivra Business: one window that shows the service's web application, with deep links of the ivra-qor scheme and a self-updater.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The desktop entry and the icon theme expect the files below /usr.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${ivra_packaging_dir}/PatchBundleKind.cmake)
# Read by PatchBundleKind.cmake, which runs inside cpack and sees only CPACK_ variables.
set(CPACK_IVRA_PYTHON ${Python3_EXECUTABLE})
set(CPACK_IVRA_PATCHER ${ivra_packaging_dir}/patch-bundle-kind.py)

set(CPACK_DEBIAN_FILE_NAME ivra-qor-desktop_${PROJECT_VERSION}_amd64.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
find_program(IVRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(IVRA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.36), libstdc++6 (>= 12), libgtk-3-0, libwebkit2gtk-4.1-0, libjavascriptcoregtk-4.1-0, libglib2.0-0, libsoup-3.0-0, glib-networking, libsodium23, libarchive13, libicu72")
endif()
# Opening links and registering the scheme use xdg-utils and desktop-file-utils; installing an
# update as root uses pkexec or sudo, with a password dialog when pkexec is not there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, desktop-file-utils, pkexec | sudo")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")

set(CPACK_RPM_FILE_NAME ivra-qor-desktop_${PROJECT_VERSION}_amd64.rpm)
set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_REQUIRES "gtk3, webkit2gtk4.1, libsoup3, glib-networking, libsodium, libarchive, libicu")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The build-id links under /usr/lib/.build-id would be owned by this package and clash with a
# debug package of the same build.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
# Directories the icon theme and the desktop own; this package only puts files into them.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications
    /usr/share/icons
    /usr/share/icons/hicolor
    /usr/share/icons/hicolor/32x32
    /usr/share/icons/hicolor/32x32/apps
    /usr/share/icons/hicolor/256x256
    /usr/share/icons/hicolor/256x256/apps)

include(CPack)
