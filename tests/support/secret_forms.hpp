#pragma once
// Secrets in the forms that configuration files, cron lines and command lines hold them, for the
// tests that check that none of them leaves for the model vendor.
#include <string>
#include <vector>

namespace quorindale::test {

struct SecretForm {
  std::string text;    // a line (or block) as a file holds it
  std::string secret;  // what must never reach the vendor
};

inline std::vector<SecretForm> secret_forms() {
  return {
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----",
       "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
       "b3BlbnNzaC1rZXktdjEAAAAA"},
      {"admin:$apr1$Xy7b.Zq1$JH8vbf7bZsPpcH0e9Q3R9/", "JH8vbf7bZsPpcH0e9Q3R9/"},
      {"bob:{SSHA}U0VDUkVUc3NoYTE0", "U0VDUkVUc3NoYTE0"},
      {"0 3 * * * root mysqldump -u root -pSECRETdump1 shop > /tmp/x", "SECRETdump1"},
      {"deb https://user:SECRETapt2@repo.example.com/debian stable main", "SECRETapt2"},
      {"fastcgi_param DB_PASSWORD \"SECRETfcgi3\";", "SECRETfcgi3"},
      {"proxy_set_header Authorization \"Basic U0VDUkVUYmFzaWM0\";", "U0VDUkVUYmFzaWM0"},
      {"set $db_pass SECRETset5;", "SECRETset5"},
      {"*/5 * * * * www curl -u user:SECRETcurl6 https://x.test/", "SECRETcurl6"},
      {"*/5 * * * * www curl -H 'Authorization: Bearer SECRETbearer7' https://x.test/", "SECRETbearer7"},
      {"@daily root redis-cli -a SECRETredis8 bgsave", "SECRETredis8"},
      {"@daily root /opt/sync --token SECRETtoken9", "SECRETtoken9"},
      {"MYSQL_OPTS=--password=SECRETnest10", "SECRETnest10"},
      {"DB_PASSWORD=s3cr,3tVal11", "3tVal11"},
      {"DATABASE_URL=postgres://user:s3cr@3tVal12@db/app", "3tVal12"},
      {"OPTS=-phunter2x13 mysql", "hunter2x13"},
      {"0 2 * * * BACKUP_ARGS=--password=hunter2x14 /opt/backup.sh", "hunter2x14"},
  };
}

}  // namespace quorindale::test
