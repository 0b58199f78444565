# The add-ons of the desktop program: units without a bus, the D-Bus parts
# under a private session bus (a test notification service of our own and a
# real gnome-keyring unlocked for the test, one whose keyring the test locks),
# and the updater against a
# loopback HTTPS server with a test certificate.
add_executable(addons_units_test addons_units_test.cpp)
target_link_libraries(addons_units_test PRIVATE qvpn_desktop GTest::gtest_main)
gtest_discover_tests(addons_units_test TEST_PREFIX "desktop." PROPERTIES LABELS "unit" TIMEOUT 60)

# The test locks the keyring and looks for items itself, through libsecret.
pkg_check_modules(DT_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_executable(addons_dbus_test addons_dbus_test.cpp)
target_link_libraries(addons_dbus_test PRIVATE qvpn_desktop PkgConfig::DT_LIBSECRET GTest::gtest_main)
foreach(part notifications secrets secrets-locked no-secret-service)
  add_test(NAME desktop.addons_dbus_${part}
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/addons_dbus_test.sh" $<TARGET_FILE:addons_dbus_test>
            "${CMAKE_CURRENT_BINARY_DIR}/addons-dbus-${part}" ${part})
  set_tests_properties(desktop.addons_dbus_${part} PROPERTIES LABELS "dbus" TIMEOUT 90)
endforeach()

add_executable(addons_updater_https_test addons_updater_https_test.cpp)
target_link_libraries(addons_updater_https_test PRIVATE qvpn_desktop GTest::gtest_main)
target_compile_definitions(addons_updater_https_test PRIVATE QVPN_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
gtest_discover_tests(addons_updater_https_test TEST_PREFIX "desktop." PROPERTIES LABELS "integration" TIMEOUT 120)
