# The Debian package (`cpack -G DEB` in the build tree): the deliverables under
# the install root, a udev rule that lets the seat's user open the token, the
# key manager's autostart and menu entries, and Debian's copyright, changelog
# and lintian override files.
# Each program and the library install themselves (lib/, showui/, manager/);
# sim/ and tests/ install nothing.

# libusb opens the device node, which the kernel makes 0664 (root's, readable
# by all): MODE="0660" shuts out every other user, and the uaccess tag grants
# the logged-in seat user access to the models the monitor opens (the two
# display-token products and the first family's product). Debian's own rules
# for security tokens (FIDO keys) use the same uaccess and 0660; they add
# GROUP="plugdev", which this rule leaves out so that only root and the seat's
# user are admitted (anyone who can read the node could lock it). A number
# below 73 so that the tag is set before the seat rules (73-seat-late) turn it
# into an access list.
set(ZR_UDEV_RULE_NAME "70-zrbankqn.rules")
set(ZR_UDEV_RULES_DIR "/lib/udev/rules.d")  # where Debian 12's udev reads packaged rules
string(TOLOWER "${ZR_USB_VENDOR_ID}" zr_vid)
set(zr_rule "# USB tokens of ${PROJECT_NAME}: the user of the local seat may open them.\n")
foreach(p PID_K5KKPWD_A PID_K5KKPWD_B PID_7100)
  string(TOLOWER "${ZR_USB_${p}}" zr_pid)
  string(APPEND zr_rule "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
                        "ATTR{idVendor}==\"${zr_vid}\", ATTR{idProduct}==\"${zr_pid}\", MODE=\"0660\", TAG+=\"uaccess\"\n")
endforeach()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/packaging/${ZR_UDEV_RULE_NAME}" CONTENT "${zr_rule}")
install(FILES "${PROJECT_BINARY_DIR}/packaging/${ZR_UDEV_RULE_NAME}" DESTINATION "${ZR_UDEV_RULES_DIR}")

# p11-kit's registration of the module, as Debian's PKCS#11 module packages
# ship it: programs that list p11-kit's modules load the library by this path.
configure_file("${PROJECT_SOURCE_DIR}/packaging/zrbankqn.module.in"
               "${PROJECT_BINARY_DIR}/packaging/zrbankqn.module" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/zrbankqn.module" DESTINATION "/usr/share/p11-kit/modules")

# The package is named after the application folder of the install root.
get_filename_component(zr_app_dir "${ZR_INSTALL_ROOT}" DIRECTORY)
get_filename_component(zr_app_id "${zr_app_dir}" NAME)
# AppStream names the same USB ids as the udev rule (modalias, upper-case hex),
# so that the hardware the package serves is known without installing it.
string(TOUPPER "${ZR_USB_VENDOR_ID}" zr_vid_up)
set(zr_modaliases "")
foreach(p PID_K5KKPWD_A PID_K5KKPWD_B PID_7100)
  string(TOUPPER "${ZR_USB_${p}}" zr_pid_up)
  string(APPEND zr_modaliases "    <modalias>usb:v${zr_vid_up}p${zr_pid_up}d*</modalias>\n")
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/packaging/metainfo.xml.in"
               "${PROJECT_BINARY_DIR}/packaging/${zr_app_id}.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/${zr_app_id}.metainfo.xml" DESTINATION "/usr/share/metainfo")
set(ZR_PACKAGE_MAINTAINER "Quenor token middleware team <token-middleware@quenor.example>"
    CACHE STRING "Maintainer field of the Debian package: a name and an e-mail address")
if(NOT ZR_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "ZR_PACKAGE_MAINTAINER must read 'Name <address>', not '${ZR_PACKAGE_MAINTAINER}'")
endif()

# What Debian asks of every package: the copyright file and the changelog,
# compressed without a time stamp so that the same sources give the same package.
set(zr_doc_dir "/usr/share/doc/${zr_app_id}")
set(zr_changelog "${PROJECT_SOURCE_DIR}/packaging/changelog")
file(STRINGS "${zr_changelog}" zr_changelog_top LIMIT_COUNT 1)
if(NOT zr_changelog_top MATCHES "^${zr_app_id} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry '${zr_changelog_top}' is not "
                      "${zr_app_id} (${PROJECT_VERSION})")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zr_changelog}")
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
                   COMMAND "${GZIP_PROGRAM}" -9n -c "${zr_changelog}" > "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
                   DEPENDS "${zr_changelog}" VERBATIM)
add_custom_target(zr_package_docs ALL DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION "${zr_doc_dir}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "/usr/share/lintian/overrides" RENAME "${zr_app_id}")

# The key manager lives in the tray: it starts with every desktop session
# (hidden), and the menu entry starts it with an argument, which shows its
# window (or brings up the one of the manager already running).
if(TARGET ukeymgr)
  foreach(f ukeymgr ukeymgr-autostart)
    configure_file("${PROJECT_SOURCE_DIR}/packaging/${f}.desktop.in"
                   "${PROJECT_BINARY_DIR}/packaging/${f}.desktop" @ONLY)
  endforeach()
  install(FILES "${PROJECT_BINARY_DIR}/packaging/ukeymgr.desktop" DESTINATION "/usr/share/applications")
  install(FILES "${PROJECT_BINARY_DIR}/packaging/ukeymgr-autostart.desktop"
          DESTINATION "/etc/xdg/autostart" RENAME "ukeymgr.desktop")
  # A file under /etc is the administrator's to change (Hidden=true turns the
  # autostart off); dpkg keeps such changes over upgrades.
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/packaging/control/conffiles"
       CONTENT "/etc/xdg/autostart/ukeymgr.desktop\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/control/conffiles")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${zr_app_id}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quenor")
set(CPACK_PACKAGE_CONTACT "${ZR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Middleware for the Carvellon 5300 ZR bank USB token")
# Lines of at most 80 columns in the control file.
set(CPACK_PACKAGE_DESCRIPTION "The PKCS#11 and SKF library of the token, its PIN prompt program and\n\
the key manager, which starts in the tray with the desktop session, with a\n\
udev rule that gives the desktop user access to the token.")
# Every destination is absolute; without this an empty /usr would be packaged.
set(CPACK_PACKAGING_INSTALL_PREFIX "${ZR_INSTALL_ROOT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(TARGET ukeymgr)
  # The manager shows certificates in the desktop's viewer, a program it starts.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gcr")
endif()
include(CPack)
