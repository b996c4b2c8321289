// Certificates made at test time with GnuTLS: a fresh authority and a server certificate it
// signed, valid for an hour.
#pragma once

#include <string>
#include <vector>

namespace h3client::testing {

struct CertFiles {
  std::string ca, cert, key;  // PEM files
};

// Writes ca.pem, cert.pem and key.pem under dir (which must exist); names are DNS names or
// IP addresses, each put in the certificate as what it is. Throws when GnuTLS refuses.
CertFiles MakeCerts(const std::string& dir, const std::vector<std::string>& names);

}  // namespace h3client::testing
