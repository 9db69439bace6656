/*
 * Generates a new P-256 key with OpenSSL, encodes it as unencrypted PEM in memory and saves that
 * text.
 */
#include "support/apns_key.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "support/process.hpp"

namespace quorindale::test {

std::string write_apns_key() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // `data` points into the BIO's own buffer without a terminating null, so it is copied by length.
  long n = BIO_get_mem_data(bio.get(), &data);
  auto path = temp_dir() + "/key.p8";
  write_file(path, std::string(data, static_cast<std::size_t>(n)));
  return path;
}

}  // namespace quorindale::test
