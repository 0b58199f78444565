# The shell's add-ons (notifications, file-system access, process control, the
# key-value store, the updater) and the secret store, built into the desktop
# library.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_sources(qvpn_desktop PRIVATE
  "${CMAKE_CURRENT_LIST_DIR}/notify.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/process_addon.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/store_addon.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/updater_addon.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/fs_addon.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/../secrets/secrets.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/program_addons.cpp")
target_link_libraries(qvpn_desktop PUBLIC qvpn_addons PRIVATE PkgConfig::LIBSECRET)
