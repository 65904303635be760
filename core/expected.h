// SPDX-License-Identifier: MIT
// Errors as values: a result or the message that says why there is none.
#ifndef QUELT_CORE_EXPECTED_H
#define QUELT_CORE_EXPECTED_H

#include <string>
#include <utility>
#include <variant>

struct Error {
    std::string message;
};

template <class T>
class Expected {
  public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(Error e) : v_(std::move(e)) {}
    explicit operator bool() const { return v_.index() == 0; }
    T &operator*() { return std::get<0>(v_); }
    T *operator->() { return &std::get<0>(v_); }
    const std::string &error() const { return std::get<1>(v_).message; }

  private:
    std::variant<T, Error> v_;
};

// Success, or a failure with its message.
class Status {
  public:
    Status() = default;
    Status(Error e) : failed_(true), message_(std::move(e.message)) {}
    explicit operator bool() const { return !failed_; }
    const std::string &error() const { return message_; }

  private:
    bool failed_ = false;
    std::string message_;
};

#endif
