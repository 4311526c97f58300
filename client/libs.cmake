# Libraries that single areas of the backend need, beyond the common ones.
find_package(CURL REQUIRED)
target_link_libraries(velto_backend PUBLIC CURL::libcurl)
pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0 ayatana-appindicator3-0.1)
target_link_libraries(velto_shell PRIVATE PkgConfig::GTK_WEBKIT)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
target_link_libraries(velto_backend PUBLIC PkgConfig::FONTCONFIG)
# The credential store (keys): the Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(velto_backend PUBLIC PkgConfig::LIBSECRET)
# The host-exec SSH server (and, later, the SSH client of the VM sessions).
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
target_link_libraries(velto_backend PUBLIC PkgConfig::LIBSSH)
# The main screen's size for the VM manager, through a display connection of its own:
# the display library (gdk-3.0) is loaded on demand (platform/linux/screen_gdk.cpp).
# The diagnostics upload body is gzip with a header of its own (zlib).
find_package(ZLIB REQUIRED)
target_link_libraries(velto_backend PUBLIC ZLIB::ZLIB)
# The clipboard image bridge encodes the pasteboard's pixels as PNG.
find_package(PNG REQUIRED)
target_link_libraries(velto_backend PUBLIC PNG::PNG)
