#pragma once
// An APNs signing key for tests: a fresh P-256 key in a PKCS#8 PEM file, as Apple hands them out.
#include <string>

namespace quorindale::test {

// Writes the key into the test's temporary folder and returns the file's path.
std::string write_apns_key();

}  // namespace quorindale::test
