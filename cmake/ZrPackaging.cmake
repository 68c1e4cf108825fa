# The Debian package (`cpack -G DEB` in the build tree): the deliverables under
# the install root, and a udev rule that lets the seat's user open the token.
# Each program and the library install themselves (lib/, showui/, manager/);
# sim/ and tests/ install nothing.

# libusb opens the device node, which udev gives to root only: the uaccess tag
# grants the logged-in seat user access to the models the monitor opens (the
# two display-token products and the first family's product). A number below
# 73 so that the tag is set before the seat rules (73-seat-late) turn it into
# an access list.
set(ZR_UDEV_RULE_NAME "70-zrbankqn.rules")
set(ZR_UDEV_RULES_DIR "/lib/udev/rules.d")  # where Debian 12's udev reads packaged rules
string(TOLOWER "${ZR_USB_VENDOR_ID}" zr_vid)
set(zr_rule "# USB tokens of ${PROJECT_NAME}: the user of the local seat may open them.\n")
foreach(p PID_K5KKPWD_A PID_K5KKPWD_B PID_7100)
  string(TOLOWER "${ZR_USB_${p}}" zr_pid)
  string(APPEND zr_rule "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
                        "ATTR{idVendor}==\"${zr_vid}\", ATTR{idProduct}==\"${zr_pid}\", TAG+=\"uaccess\"\n")
endforeach()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/packaging/${ZR_UDEV_RULE_NAME}" CONTENT "${zr_rule}")
install(FILES "${PROJECT_BINARY_DIR}/packaging/${ZR_UDEV_RULE_NAME}" DESTINATION "${ZR_UDEV_RULES_DIR}")

# The package is named after the application folder of the install root.
get_filename_component(zr_app_dir "${ZR_INSTALL_ROOT}" DIRECTORY)
get_filename_component(zr_app_id "${zr_app_dir}" NAME)
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${zr_app_id}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quenor")
set(CPACK_PACKAGE_CONTACT "Quenor token middleware team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Middleware for the Carvellon 5300 ZR bank USB token")
set(CPACK_PACKAGE_DESCRIPTION "The PKCS#11 and SKF library of the token, its PIN prompt \
program and the key manager, with a udev rule that gives the desktop user access to the token.")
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
