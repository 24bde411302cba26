# Debian packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core)

pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libcrypto libssl)
pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
find_package(GTest REQUIRED)

add_library(wyn::qt INTERFACE IMPORTED)
target_link_libraries(wyn::qt INTERFACE Qt5::Core)
add_library(wyn::jsoncpp INTERFACE IMPORTED)
target_link_libraries(wyn::jsoncpp INTERFACE PkgConfig::JSONCPP)
add_library(wyn::sqlite INTERFACE IMPORTED)
target_link_libraries(wyn::sqlite INTERFACE PkgConfig::SQLITE3)
add_library(wyn::minizip INTERFACE IMPORTED)
target_link_libraries(wyn::minizip INTERFACE PkgConfig::MINIZIP)
add_library(wyn::mbedcrypto INTERFACE IMPORTED)
target_link_libraries(wyn::mbedcrypto INTERFACE ${MBEDCRYPTO_LIB})

# The agent opens OpenSSL at run time by name: it may use the headers for
# types and constants, but never links the libraries.
add_library(wyn::openssl_headers INTERFACE IMPORTED)
target_include_directories(wyn::openssl_headers INTERFACE ${OPENSSL_INCLUDE_DIRS})
# The stand-ins and the tests may link OpenSSL directly.
add_library(wyn::openssl INTERFACE IMPORTED)
target_link_libraries(wyn::openssl INTERFACE PkgConfig::OPENSSL)
if(FUSE3_FOUND)
  add_library(wyn::fuse3 INTERFACE IMPORTED)
  target_link_libraries(wyn::fuse3 INTERFACE PkgConfig::FUSE3)
endif()
