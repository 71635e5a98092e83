// The request and response that handlers see, and the reply forms they use.
// No network types here: handlers and their tests include only this header.
//
//   void HandleThing(Response& w, Request& r) {
//     std::string id = r.FormValue("id");
//     if (id.empty()) return Redirect(w, r, "/", kStatusTemporaryRedirect);
//     w.Write(page);  // status 200, content type sniffed from the bytes
//   }
//
// A Request and a Response belong to the one thread serving the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace inkloom::web {

inline constexpr int kStatusOK = 200;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusMisdirectedRequest = 421;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusBadGateway = 502;

// The largest urlencoded or multipart body that is read; a larger one yields no fields.
inline constexpr std::size_t kMaxFormBody = 10 << 20;

// The reason phrase of a status ("Temporary Redirect"); "" for unknown codes.
std::string_view StatusText(int status);

// Header fields in arrival or insertion order. Names compare without regard to case.
class Headers {
 public:
  // The first value under the name, or "".
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value under the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Cookie {
  std::string Name;
  std::string Value;
};

inline constexpr ErrorId kNoCookie{"http: named cookie not present"};

// What Request::WatchClientGone hands out: the watch ends when it goes.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
};

class Request {
 public:
  std::string Method;    // as sent, e.g. "GET"
  std::string Target;    // the raw request target, e.g. "/new//x?y=1"
  std::string Path;      // the escaped path of Target, before cleaning
  std::string RawQuery;  // what follows the first "?", without it
  Headers Header;
  std::string Body;  // empty when the body was larger than kMaxFormBody
  bool BodyTooLarge = false;
  std::string RemoteAddr;  // "127.0.0.1:54321" or "[::1]:54321"
  // Watches the connection while a long handler runs: `gone` is called once,
  // on another thread, when the client closes it (the browser gave up) or
  // the server shuts it down, until the returned watch is dropped; dropping
  // it waits for a call under way and returns at once otherwise. Set by the
  // HTTP server; empty for built requests.
  std::function<std::unique_ptr<ClientWatch>(std::function<void()> gone)> WatchClientGone;

  // The decoded value of the wildcard segment `name` of the matched route, or "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of the form field in a POST, PUT or PATCH body
  // (urlencoded or multipart/form-data), or "" when there is none. The query
  // string is never consulted; a body that fails to parse yields no fields.
  // Parses once, on first use.
  std::string FormValue(std::string_view name);

  // Every cookie of the Cookie headers that is well formed, in order.
  std::vector<Cookie> Cookies() const;
  // The first well-formed cookie of that name; kNoCookie when there is none.
  [[nodiscard]] Result<Cookie> GetCookie(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::optional<std::multimap<std::string, std::string, std::less<>>> form_;
};

class Response {
 public:
  using SharedBody = std::shared_ptr<const std::string>;

  int Status = kStatusOK;
  Headers Header;

  // Appends to the body.
  void Write(std::string_view bytes);
  // Makes `bytes` the whole body without copying them; they are kept alive
  // until the reply has been sent.
  void SetSharedBody(SharedBody bytes);

  // The body as it will be sent.
  std::string_view Body() const;
  const SharedBody& shared_body() const { return shared_body_; }

 private:
  std::string body_;
  SharedBody shared_body_;
};

// Thrown by AbortRequest. The server catches it (and any other exception a
// handler lets escape), closes the connection without a reply and logs the
// reason and where it was thrown; other requests go on.
class RequestAborted : public std::exception {
 public:
  explicit RequestAborted(std::string reason);
  const char* what() const noexcept override { return reason_.c_str(); }
  const std::string& trace() const { return trace_; }

 private:
  std::string reason_;
  std::string trace_;
};

// Ends the current request unrecoverably: no reply, the connection is closed.
[[noreturn]] void AbortRequest(std::string reason);

// The redirect reply: status, Location (non-ASCII and control bytes
// percent-encoded), and for GET a short HTML body naming the target.
void Redirect(Response& w, const Request& r, std::string_view target, int status);

// The error reply: plain text `message` and a line feed.
void Error(Response& w, std::string_view message, int status);

// The content type Go's http.DetectContentType gives for these leading bytes.
std::string_view DetectContentType(std::string_view data);

// Helpers of the router and the form parser, public for their tests.
std::string CleanPath(std::string_view path);
// Decodes %XX escapes; `plus_is_space` for query and form text. nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);
// Parses an application/x-www-form-urlencoded text; malformed pairs are skipped.
std::multimap<std::string, std::string, std::less<>> ParseQuery(std::string_view s);
// Parses a multipart/form-data body; files are left out. nullopt when malformed.
std::optional<std::multimap<std::string, std::string, std::less<>>> ParseMultipart(
    std::string_view body, std::string_view boundary);
// Splits a media type "type/sub; a=b" into the lower-case type and its parameters.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(
    std::string_view v);

}  // namespace inkloom::web
