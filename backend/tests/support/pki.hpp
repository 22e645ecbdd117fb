#pragma once
// A certificate authority made afresh for each test run (nothing on disk
// outlives it), and server identities it signs.

#include <openssl/types.h>

#include <string>
#include <vector>

#include "upstream.hpp"

namespace testing_support {

class TestPki {
 public:
  TestPki();   // a new CA, its certificate written to a private temporary folder
  ~TestPki();  // removes the folder
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // A server certificate for these names (DNS names or IP addresses), signed by the CA.
  TlsIdentity issue(const std::vector<std::string>& names) const;

  const std::string& caFile() const { return caFile_; }  // the CA certificate, PEM
  const std::string& caDir() const { return caDir_; }  // a folder holding it under its hashed name

 private:
  std::string folder_, caFile_, caDir_;
  std::string caPem_;
  EVP_PKEY* caKey_ = nullptr;
  X509* caCert_ = nullptr;
};

}  // namespace testing_support
