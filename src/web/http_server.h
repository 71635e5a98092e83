// The HTTP/1.1 server: listens on the loopback addresses, serves each
// connection on one of its connection threads (requests of one connection
// one after another, keep-alive; a thread serves the next connection once
// its own has closed, and there are never more threads than connections
// open at once) and hands every request to one handler.
//
//   auto http = HttpServer::Listen(0, [](Response& w, Request& r) { w.Write("hi"); });
//   if (!http) return http.error();
//   uint16_t port = (*http)->Port();
//   (*http)->ServeInBackground();   // or Serve(), which blocks
//   ...
//   (*http)->Stop();
//
// A handler that throws (AbortRequest, or any exception) ends only its own
// request: the connection is closed without a reply and one entry goes to
// standard error. Thread-safe: Stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "web/http.h"

namespace inkloom::web {

// What one client may hold of the server. Connections that send nothing are
// closed, and past the cap the longest-idle connection makes room for a new
// one (or, with none idle, the new one is answered 503 and closed), so idle
// connections can never lock the user's own browser out.
struct HttpServerLimits {
  // From a new connection, or from the first byte of a request, until its
  // header is in.
  std::chrono::milliseconds header_timeout{10'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading a request body, and writing a reply, each.
  std::chrono::milliseconds io_timeout{60'000};
  // Open connections; 0: a quarter of the descriptor limit, at most 256.
  int max_connections = 0;
};

class HttpServer {
 public:
  using Handler = std::function<void(Response&, Request&)>;

  // Binds 127.0.0.1 and, where the machine has it, ::1 on `port` (0 picks a
  // free port, the same on both). Failing to bind 127.0.0.1, or ::1 while it
  // exists, is the error.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Listen(uint16_t port, Handler handler,
                                                                  HttpServerLimits limits = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const;

  // Accepts and serves until Stop; returns the error that ended accepting, or
  // success after Stop. Call once.
  [[nodiscard]] Status Serve();
  // Serve on a thread of its own; Stop joins it.
  void ServeInBackground();
  // Stops accepting, shuts the open connections down and waits until they
  // have ended (including a handler that is still running), then joins
  // every thread of the server.
  void Stop();
  // Stop's first step alone, which does not wait: no more connections, the
  // open ones shut down (their handlers' watches report the client gone;
  // a handler still running goes on). Serve returns.
  void Shutdown();
  // Waits until every connection has ended, handlers included; false when
  // `timeout` passed first.
  [[nodiscard]] bool WaitConnectionsEnded(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inkloom::web
