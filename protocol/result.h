#pragma once
// Errors as values: a fallible function returns Result<T>, whose error is one fixed sentence
// of the system (or a cause chain joined by ": "). Exceptions never cross a thread or a
// request boundary.

#include <string>
#include <utility>
#include <variant>

namespace qel {

struct Error {
  std::string message;

  // Prefixes a context, the way the command lines print a cause chain: "context: cause".
  Error context(const std::string& what) const { return Error{what + ": " + message}; }
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }
  const std::string& message() const { return error_.message; }

 private:
  E error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qel

// Propagates an error in one line: QEL_TRY(step());
#define QEL_TRY(expr)                                     \
  do {                                                    \
    auto qel_try_result_ = (expr);                        \
    if (!qel_try_result_) return qel_try_result_.error(); \
  } while (0)
