// GnuTLS comes in only as a dependency of libcurl's own dependencies (LDAP,
// RTMP); our TLS is OpenSSL's. Its library constructor still sets GnuTLS up
// and reads its configuration at every exec: about 1 ms of start-up and close
// to 1 MiB resident. GnuTLS asks the program whether to skip that through this
// weak symbol (its GNUTLS_SKIP_GLOBAL_INIT macro, written out here so the
// build needs no GnuTLS headers); the code that does use GnuTLS calls
// gnutls_global_init itself before its first use.
extern "C" int _gnutls_global_init_skip() {
  return 1;
}
