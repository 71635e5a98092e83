// Error values shared by every subsystem.
//
// Operations return std::expected<T, Error> (alias Result<T>) or Status for
// "nothing or an error". An Error carries the text that is printed to the
// user; errors that callers must recognise carry an identity as well, which is
// compared by address, never by text:
//
//   inline constexpr ErrorId kRecordNotFound{"record not found"};
//   ...
//   if (!st && st.error().Is(kRecordNotFound)) { create the record }
//
// Data that a caller acts on travels in fields beside the text, never inside
// it to be read back out:
//
//   return std::unexpected(Error(kRateLimitedLong, detail).SetWait(std::chrono::seconds(42)));
//   ... if (e.wait() > 0s) say how long
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <utility>

namespace inkloom {

// The identity of a recognisable error. Define one as an inline constexpr
// object; its address is the identity and `text` the default message.
struct ErrorId {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error with an identity and its default message.
  explicit Error(const ErrorId& id) : message_(id.text), id_(&id) {}
  Error(const ErrorId& id, std::string message) : message_(std::move(message)), id_(&id) {}

  const std::string& message() const { return message_; }
  bool Is(const ErrorId& id) const { return id_ == &id; }

  // An address the error is about (where a chapter is published instead);
  // "" none.
  const std::string& address() const { return address_; }
  Error& SetAddress(std::string address) {
    address_ = std::move(address);
    return *this;
  }
  // The other side's own words for the user (a site's refusal in plain
  // text); "" none. Shown as the site wrote it, escaped.
  const std::string& reason() const { return reason_; }
  Error& SetReason(std::string reason) {
    reason_ = std::move(reason);
    return *this;
  }
  // How long the other side asked to wait before asking again; 0 unknown.
  std::chrono::seconds wait() const { return wait_; }
  Error& SetWait(std::chrono::seconds wait) {
    wait_ = wait;
    return *this;
  }

 private:
  std::string message_;
  const ErrorId* id_ = nullptr;
  std::string address_;
  std::string reason_;
  std::chrono::seconds wait_{0};
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorId& id) { return std::unexpected<Error>(Error(id)); }

}  // namespace inkloom
