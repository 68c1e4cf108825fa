# Build settings of the product: identifiers and keys whose values belong to the
# build, not to the code. These are the project's development values, generated
# once at random. A production build passes its own file:
#   cmake -DZR_SETTINGS_FILE=/path/to/settings.cmake ...
# Hex strings are written without separators; texts are plain UTF-8.

# USB vendor id and the product ids of the supported models (hex, 4 digits).
set(ZR_USB_VENDOR_ID            "3a59")
set(ZR_USB_PID_K5KKPWD_A        "5301")   # device type 35
set(ZR_USB_PID_K5KKPWD_B        "5302")   # device type 35
set(ZR_USB_PID_7100             "7100")   # device type 15
set(ZR_USB_PID_K5KMRD           "5310")   # device type 18
set(ZR_USB_PID_K5KMRD_HID       "5311")   # device type 34
set(ZR_USB_PID_K5KPLM           "5312")   # device type 17
set(ZR_USB_PID_8200VT           "8201")   # device type 3
set(ZR_USB_PID_8203             "8203")   # device type 4
set(ZR_USB_PID_8203AUTO         "8204")   # device type 13
set(ZR_USB_PID_8200             "8200")   # device type 2
set(ZR_USB_PID_7100QN11         "7111")   # device type 1
set(ZR_USB_PID_7101             "7101")   # device type 6

# OEM identifier a token must report to be accepted (4 bytes).
set(ZR_OEM_ID                   "0cd80e91")

# Token keys: installation key (8 bytes), file-system key (16), key-management key (16).
set(ZR_INSTALL_KEY              "329b12b47638f484")
set(ZR_FILESYSTEM_KEY           "d8b71fcefbdaf8b2f6c0eb55d2e9e6a8")
set(ZR_KEYMGMT_KEY              "eb1e5b70dbf7a4ac9c8b0191cf633759")

# Public half of the device's RSA-1024 channel key: modulus (128 bytes) and
# exponent (4 bytes), big-endian. The private half is test data of the simulator.
set(ZR_CHANNEL_RSA_MODULUS
    "C9C83FCCE6AA8C8E849D54D369F7055B1D6236E28EAEF70F8E2DF620371E27B11343E4E19BE3DBD0B9FFE9A24FEF23848535A6102CE4F4B5A43BE0EACB26B6836173AC03CD8F161D383B98E9D327CABF1215FB1DDA5E7D1642B8B1481867DB7D682A03E9DCF20EBD3D8855608682A5AEA29F5ED4506CD04043DD7F05BFF3EF23")
set(ZR_CHANNEL_RSA_EXPONENT     "00010001")

# Default ATR of the first token family (17 bytes: TS, T0 = 0x0F, fifteen
# historical bytes; byte 7 carries the hardware version as two nibbles: 4.1,
# so the token takes the long key records that carry 2048-bit keys).
set(ZR_DEFAULT_ATR              "3b0f005a52424b4110535a52000000a501")

# Default user PIN that a freshly initialised token store receives (16 bytes).
set(ZR_DEFAULT_USER_PIN         "b1eabb490d23517c8e34531b32b69737")

# Key shared by the library and the prompt program for the enciphered PIN block
# (24-byte three-key triple-DES).
set(ZR_PROMPT_PIN_KEY           "acef3cba6f6538060f9cd1c2b6b2cc52f37eb20ab8fe12d4")

# Key behind the SKF fixed session-key handle (24-byte three-key triple-DES).
set(ZR_SKF_FIXED_SESSION_KEY    "1ec1c93aae3dee6657e7235e9e9fd8d696b3a3f024a0a2df")

# Reserved PIN that makes the engine ask the prompt program for the PIN:
# type byte, length byte, eight ASCII digits (the NUL is added by the build).
set(ZR_PIN_PROMPT_SENTINEL_TYPE "fe")
set(ZR_PIN_PROMPT_SENTINEL_LEN  "08")
set(ZR_PIN_PROMPT_SENTINEL_DIGITS "45421614")

# Notice line of the key manager's about box; "%d" is replaced by the build year's
# last two digits, after a literal "20".
set(ZR_NOTICE_LINE "Copyright (C) 20%02d Zerun Bank. All rights reserved.")
