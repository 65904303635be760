// SPDX-License-Identifier: MIT
#include "auth.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace {

// Depends on the lengths alone, never on where the texts differ.
bool same_text(std::string_view given, const std::string &token) {
    // A length mismatch starts diff at 1, so a longer text that merely begins with the token still
    // fails. volatile makes each round's store happen, which keeps the compiler from stopping at
    // the first difference.
    volatile unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < token.size(); i++) {
        const unsigned char g = i < given.size() ? (unsigned char)given[i] : 0;
        diff = diff | (unsigned char)(g ^ (unsigned char)token[i]);
    }
    return diff == 0;
}

}  // namespace

Expected<Auth> Auth::from_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{"cannot read the token file " + path + ": " + strerror(errno)};
    std::ostringstream text;
    text << in.rdbuf();
    std::string token = text.str();
    // One "\n" and then one "\r" come off, so "abc\r\n" gives "abc"; a second line end stays and
    // is refused below.
    if (!token.empty() && token.back() == '\n') token.pop_back();
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty()) return Error{"the token file " + path + " is empty"};
    for (unsigned char ch : token)
        if (ch <= ' ' || ch >= 0x7f) return Error{"the token in " + path + " must be printable ASCII without spaces"};
    Auth a;
    a.token_ = std::move(token);
    return a;
}

bool Auth::allows(std::string_view authorization) const {
    if (!required()) return true;
    const std::string_view scheme = "Bearer ";
    // The size comes first because strncasecmp may read seven bytes, and a string_view need not
    // end in a zero byte. The scheme matches in any letter case.
    if (authorization.size() < scheme.size() ||
        strncasecmp(authorization.data(), scheme.data(), scheme.size()) != 0)
        return false;
    authorization.remove_prefix(scheme.size());
    while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
    return same_text(authorization, token_);
}
