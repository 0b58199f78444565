# Desktop program figures against a bare WebKitGTK window (bench/desktop_bench.sh runs them).
pkg_check_modules(BENCH_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
add_executable(qvpn-bench-desktop-bare desktop_bare_window.cpp)
target_link_libraries(qvpn-bench-desktop-bare PRIVATE PkgConfig::BENCH_GTK3 PkgConfig::BENCH_WEBKIT)
