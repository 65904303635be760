// SPDX-License-Identifier: MIT
// Bearer tokens: the one a --token-file holds, and the check of a request's
// Authorization header against it, in time that tells nothing of the token.
#ifndef QUELT_SERVE_AUTH_H
#define QUELT_SERVE_AUTH_H

#include <string>
#include <string_view>

#include "expected.h"

class Auth {
  public:
    Auth() = default;  // lets every request through
    // The token is the file's text less its final line end.
    static Expected<Auth> from_file(const std::string &path);

    bool required() const { return !token_.empty(); }
    // Whether an Authorization header's value carries the token.
    bool allows(std::string_view authorization) const;

  private:
    std::string token_;
};

#endif
