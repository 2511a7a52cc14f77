#pragma once
// A throwaway self-signed certificate for tests' own TLS servers, usable as its own CA.

#include <string>
#include <vector>

namespace vorlix::testsupport {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// Valid from an hour ago for a week, for each of `names` (IP addresses and DNS names);
// the first name is also its common name.
TestCertificate make_test_certificate(const std::vector<std::string>& names);

}  // namespace vorlix::testsupport
