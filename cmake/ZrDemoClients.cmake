# The clients scripts/demo.sh drives the library with. They belong to the
# demo, so they are built with or without the tests (the tests use them too);
# they load the built library at run time and link nothing of it, as
# third-party callers do.

# The SKF client.
add_executable(skf_client "${PROJECT_SOURCE_DIR}/tests/gm/skf_client.cpp")
target_include_directories(skf_client PRIVATE "${PROJECT_SOURCE_DIR}/include")
target_link_libraries(skf_client PRIVATE ${CMAKE_DL_LIBS})

# The PKCS#11 SM2 client.
add_executable(p11_sm2_client "${PROJECT_SOURCE_DIR}/tests/e2e/p11_sm2_client.cpp")
target_include_directories(p11_sm2_client SYSTEM PRIVATE "${P11KIT_INCLUDE_DIR}")
target_link_libraries(p11_sm2_client PRIVATE OpenSSL::Crypto ${CMAKE_DL_LIBS})

set_target_properties(skf_client p11_sm2_client PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests/bin")
