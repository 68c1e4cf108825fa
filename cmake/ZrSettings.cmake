# Turns the build-settings file into the generated header zr_build_settings.h.

if(NOT ZR_SETTINGS_FILE)
  set(ZR_SETTINGS_FILE "${PROJECT_SOURCE_DIR}/config/settings.cmake")
endif()
include("${ZR_SETTINGS_FILE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZR_SETTINGS_FILE}")

# The hex string of setting NAME -> "0xAA, 0xBB, ..." in OUT; checks the length
# in bytes. A fault is reported under the setting's own name, as the settings
# file spells it.
function(zr_hex_bytes out name nbytes)
  set(hex "${${name}}")
  string(LENGTH "${hex}" len)
  math(EXPR want "${nbytes} * 2")
  if(NOT len EQUAL want OR NOT hex MATCHES "^[0-9A-Fa-f]*$")
    # The value itself stays out of the log: most of these are keys.
    message(FATAL_ERROR "build setting ${name}: expected ${nbytes} bytes of hex (${want} hex digits), got ${len} characters")
  endif()
  set(res "")
  math(EXPR last "${len} - 2")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${i} 2 b)
    if(res STREQUAL "")
      set(res "0x${b}")
    else()
      set(res "${res}, 0x${b}")
    endif()
  endforeach()
  set(${out} "${res}" PARENT_SCOPE)
endfunction()

zr_hex_bytes(ZR_C_OEM_ID            ZR_OEM_ID 4)
zr_hex_bytes(ZR_C_INSTALL_KEY       ZR_INSTALL_KEY 8)
zr_hex_bytes(ZR_C_FILESYSTEM_KEY    ZR_FILESYSTEM_KEY 16)
zr_hex_bytes(ZR_C_KEYMGMT_KEY       ZR_KEYMGMT_KEY 16)
zr_hex_bytes(ZR_C_CHANNEL_MODULUS   ZR_CHANNEL_RSA_MODULUS 128)
zr_hex_bytes(ZR_C_CHANNEL_EXPONENT  ZR_CHANNEL_RSA_EXPONENT 4)
zr_hex_bytes(ZR_C_DEFAULT_ATR       ZR_DEFAULT_ATR 17)
zr_hex_bytes(ZR_C_DEFAULT_USER_PIN  ZR_DEFAULT_USER_PIN 16)
zr_hex_bytes(ZR_C_PROMPT_PIN_KEY    ZR_PROMPT_PIN_KEY 24)
zr_hex_bytes(ZR_C_SKF_FIXED_KEY     ZR_SKF_FIXED_SESSION_KEY 24)
zr_hex_bytes(ZR_C_SENTINEL_TYPE     ZR_PIN_PROMPT_SENTINEL_TYPE 1)
zr_hex_bytes(ZR_C_SENTINEL_LEN      ZR_PIN_PROMPT_SENTINEL_LEN 1)
if(NOT ZR_PIN_PROMPT_SENTINEL_DIGITS MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "ZR_PIN_PROMPT_SENTINEL_DIGITS must be eight decimal digits")
endif()
foreach(v VENDOR_ID PID_K5KKPWD_A PID_K5KKPWD_B PID_7100 PID_K5KMRD PID_K5KMRD_HID PID_K5KPLM
          PID_8200VT PID_8203 PID_8203AUTO PID_8200 PID_7100QN11 PID_7101)
  if(NOT ZR_USB_${v} MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
    message(FATAL_ERROR "ZR_USB_${v} must be four hex digits")
  endif()
endforeach()

set(ZR_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/config/build_settings.h.in"
               "${ZR_GENERATED_DIR}/zr_build_settings.h" @ONLY)
