#pragma once
// Units of masker words that, repeated on one line, once made the masking's time grow with the
// square of the text's length: values whose quote does not close on their line, each of which
// looked for the line's end afresh. The masking time target starts from them, and the bench
// masks 1 MiB of each.
#include <string_view>
#include <vector>

namespace quorindale::test {

inline const std::vector<std::string_view>& mask_time_units() {
  static const std::vector<std::string_view> units{
      "password=\"aaaa ", "Bearer \"",         "sshpass -p \\\"", "\"password\":'$6$", "password: \"x ",
      "token='a b ",      "Authorization: \"", "--password \"a ", "-p\"x mysql ",     "api_key=\\\"v ",
      "\"pass:$",         "secret = 'x ",      "redis-cli -a \"", "PASSWORD=\"\\n",   "\"token\": \"a b "};
  return units;
}

}  // namespace quorindale::test
