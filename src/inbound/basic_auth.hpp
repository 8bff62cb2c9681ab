// basic_auth.hpp -- the HTTP Basic credentials check

#pragma once

#include <string>
#include <string_view>

namespace inbound {

// The credentials a request to the relay must carry, when they are set.
struct BasicAuth {
  std::string User;
  std::string Password;
};

// Whether an Authorization header value carries exactly these credentials in
// HTTP Basic form. The comparison takes the same time wherever the first
// difference lies, so that the time an answer takes gives nothing away.
bool CredentialsMatch(std::string_view authorization, const BasicAuth& expected);

}  // namespace inbound
