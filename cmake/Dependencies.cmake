# The libraries the core (app/) links: the one list, included by the main tree (CMakeLists.txt) and
# by the fuzz tree (fuzz/CMakeLists.txt), so that neither can lose one. scripts/setup.sh installs
# their Debian packages. What only the window (Tcl/Tk) or the tests (GoogleTest, cpp-httplib) use
# is found where they are built.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
