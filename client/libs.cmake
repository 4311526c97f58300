# Libraries that single areas of the backend need, beyond the common ones.
find_package(CURL REQUIRED)
target_link_libraries(velto_backend PUBLIC CURL::libcurl)
