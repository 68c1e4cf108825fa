# Third-party libraries (Debian 12 packages; see scripts/install-deps.sh).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/version.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(zr_mbedtls INTERFACE)
target_include_directories(zr_mbedtls SYSTEM INTERFACE "${MBEDTLS_INCLUDE_DIR}")
target_link_libraries(zr_mbedtls INTERFACE "${MBEDCRYPTO_LIBRARY}")

find_path(LIBUSB0_INCLUDE_DIR usb.h REQUIRED)
find_library(LIBUSB0_LIBRARY NAMES usb-0.1 usb REQUIRED)

find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)

find_path(P11KIT_INCLUDE_DIR p11-kit/pkcs11.h PATH_SUFFIXES p11-kit-1 REQUIRED)
