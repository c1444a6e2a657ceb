# The download tests' loopback file server (switchable faults, TLS with a certificate the caller
# makes) and their CONNECT proxy, as the library palisor_test_http. The tests' build defines it;
# the benchmarks link the same library, defined by them when the tests are not built (the bench
# preset), so both builds compile and link the server alike. Debian's cpp-httplib turns its OpenSSL
# support on in its pkg-config flags, so whatever compiles the server links libssl.
#
#   palisor_http_fixture_library()    defines palisor_test_http in the calling directory
function(palisor_http_fixture_library)
  set(dir ${PROJECT_SOURCE_DIR}/tests/fixtures/http)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_package(OpenSSL 3 REQUIRED COMPONENTS SSL Crypto)
  add_library(palisor_test_http STATIC ${dir}/loopback_server.cpp ${dir}/connect_proxy.cpp ${dir}/scripted_server.cpp
    ${dir}/test_certificate.cpp)
  target_include_directories(palisor_test_http PUBLIC ${dir})
  target_compile_definitions(palisor_test_http PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(palisor_test_http PUBLIC palisor_lib PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
  palisor_test_code_build_cost(palisor_test_http)
endfunction()
