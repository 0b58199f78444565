# The Windows layer, the service executable with its resources, and the
# tests that run under wine. Included from CMakeLists.txt when WIN32.
enable_language(RC)

add_library(qvh_win STATIC quelmar-vpn-helper-windows/win_platform.cpp)
target_include_directories(qvh_win PUBLIC quelmar-vpn-helper-windows)
target_link_libraries(qvh_win PUBLIC qvh_core ws2_32 iphlpapi ntdll advapi32 shell32 ole32)
target_compile_definitions(qvh_win PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)

add_custom_command(
  OUTPUT "${QVH_GENERATED}/helper.ico"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${QVH_GENERATED}"
  COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_icon.py" "${QVH_GENERATED}/helper.ico"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_icon.py"
  COMMENT "Drawing the helper's icon"
  VERBATIM)
set(QVH_ICON "${QVH_GENERATED}/helper.ico")
set(QVH_MANIFEST "${CMAKE_CURRENT_SOURCE_DIR}/quelmar-vpn-helper-windows/resources/helper.manifest")
configure_file(quelmar-vpn-helper-windows/resources/helper.rc.in "${QVH_GENERATED}/helper.rc" @ONLY)
set_source_files_properties("${QVH_GENERATED}/helper.rc" PROPERTIES
  OBJECT_DEPENDS "${QVH_GENERATED}/helper.ico;${QVH_MANIFEST}")

add_executable(quelmar-vpn-helper-windows
  quelmar-vpn-helper-windows/main.cpp
  "${QVH_GENERATED}/helper.rc")
target_link_libraries(quelmar-vpn-helper-windows PRIVATE qvh_win advapi32)

if(QVH_BUILD_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_CURRENT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)

  add_executable(qvh_fake_openvpn tests/fake_openvpn.cpp)
  target_link_options(qvh_fake_openvpn PRIVATE -municode)
  target_link_libraries(qvh_fake_openvpn PRIVATE ws2_32)

  add_executable(qvh_wine_client tests/wine_client.cpp)
  target_link_options(qvh_wine_client PRIVATE -municode)
  target_link_libraries(qvh_wine_client PRIVATE ws2_32)

  add_executable(qvh_unit_tests
    tests/client_identity_test.cpp
    tests/request_test.cpp
    tests/reply_test.cpp
    tests/command_line_test.cpp
    tests/connect_checks_test.cpp
    tests/service_test.cpp
    ../src/openvpn_profile/tests/profile_test.cpp)
  target_link_libraries(qvh_unit_tests PRIVATE qvh_core gtest_main)

  add_executable(qvh_windows_tests tests/windows_layer_test.cpp)
  target_link_libraries(qvh_windows_tests PRIVATE qvh_win gtest_main)
  add_dependencies(qvh_windows_tests qvh_fake_openvpn)
endif()
