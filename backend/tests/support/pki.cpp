#include "pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Valid from an hour ago for a day: long enough for any run, too short to matter if it leaks.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool isIpAddress(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos ||
         name.find(':') != std::string::npos;
}

}  // namespace

TestPki::TestPki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "test-pki-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  folder_ = pattern;
  caKey_ = newKey();
  caCert_ = newCertificate(caKey_, "Test Root CA", nullptr, 1);
  addExtension(caCert_, caCert_, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(caCert_, caCert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(caCert_, caCert_, NID_subject_key_identifier, "hash");
  check(X509_sign(caCert_, caKey_, EVP_sha256()) > 0, "signing the CA");
  caPem_ = pem(caCert_);
  caFile_ = folder_ + "/ca.pem";
  writeFile(caFile_, caPem_);
  // The layout OpenSSL looks up in a CA folder: <subject hash>.0
  caDir_ = folder_ + "/certs";
  std::filesystem::create_directory(caDir_);
  char hashed[16];
  std::snprintf(hashed, sizeof(hashed), "%08lx.0", X509_subject_name_hash(caCert_));
  writeFile(caDir_ + "/" + hashed, caPem_);
}

TestPki::~TestPki() {
  X509_free(caCert_);
  EVP_PKEY_free(caKey_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

TlsIdentity TestPki::issue(const std::vector<std::string>& names) const {
  static long serial = 2;
  EVP_PKEY* key = newKey();
  X509* cert = newCertificate(key, names.empty() ? "server" : names.front(), caCert_, serial++);
  std::string san;
  for (const std::string& name : names) {
    if (!san.empty()) san += ",";
    san += (isIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  if (!san.empty()) addExtension(cert, caCert_, NID_subject_alt_name, san);
  addExtension(cert, caCert_, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, caCert_, NID_ext_key_usage, "serverAuth");
  addExtension(cert, caCert_, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, caKey_, EVP_sha256()) > 0, "signing a server certificate");
  TlsIdentity identity{pem(cert) + caPem_, pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

}  // namespace testing_support
