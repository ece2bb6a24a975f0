# The whole-process update test: a copy of the program whose update endpoint is a loopback HTTPS
# server on a fixed port, and the tiny program that stands in for the release it installs.
set(fixture_pubkey_file ${CMAKE_CURRENT_SOURCE_DIR}/data/minisign/b64/fixture.pub.b64)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fixture_pubkey_file})
file(READ ${fixture_pubkey_file} fixture_pubkey)
string(STRIP "${fixture_pubkey}" fixture_pubkey)
ivra_test_config(update-loopback
  plugins/updater/endpoints/0 [["https://127.0.0.1:28443/desktop/latest.json"]]
  plugins/updater/pubkey "\"${fixture_pubkey}\"")
ivra_program(ivra-qor-desktop-update-loopback ${IVRA_TEST_CONFIG_DIR}/update-loopback.json)

add_executable(update-new-release ${CMAKE_CURRENT_SOURCE_DIR}/data/update/new_release.c)
target_link_libraries(update-new-release PRIVATE ivra_warnings)

if(TEST e2e.update_test)
  # The endpoint's port is compiled into the variant, so only one test may listen on it at a time.
  set_property(TEST e2e.update_test PROPERTY RESOURCE_LOCK ivra_update_loopback_port)
  set_property(TEST e2e.update_test APPEND PROPERTY ENVIRONMENT
    "IVRA_UPDATE_VARIANT=$<TARGET_FILE:ivra-qor-desktop-update-loopback>"
    "IVRA_UPDATE_NEW_RELEASE=$<TARGET_FILE:update-new-release>"
    "IVRA_RELEASE_TOOL=$<TARGET_FILE:ivra-release>")
endif()
