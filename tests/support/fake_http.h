// The HTTP side the fakes share: a listener on a loopback port that serves
// each connection on a thread of its own, one request after another, and
// hands every request to the fake's answer.
//
//   fakehttp::Listener http([this](tcp::socket& s, const Request& req) { return Answer(s, req); });
//   Status st = http.Listen(0, "fake site");
//   ... http.Pause(latency) ...   // false once the fake stops
//   http.Stop();                   // before what the answer uses goes
//
// Stop shuts every connection down and joins every thread: no connection
// outlives it. Thread-safe.
#pragma once

#include <utility>  // before Asio, whose headers use std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace inkloom::fakehttp {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
// Writes one answer to the socket; false when the connection must end.
using Answer = std::function<bool(boost::asio::ip::tcp::socket&, const Request&)>;

class Listener {
 public:
  explicit Listener(Answer answer) : answer_(std::move(answer)) {}
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds 127.0.0.1:`port` (0: a free one) and starts accepting; `who`
  // names the fake in the error.
  [[nodiscard]] Status Listen(uint16_t port, std::string_view who);
  // Shuts the acceptor and every connection down and joins their threads;
  // again does nothing.
  void Stop();

  uint16_t port() const { return port_; }
  // Connections open now.
  size_t Connections() const;
  // Waits `d` unless the listener stops first; false when stopping.
  bool Pause(std::chrono::milliseconds d);

 private:
  void AcceptLoop();
  void Serve(boost::asio::ip::tcp::socket& socket);

  const Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;  // constant once listening
  std::thread accept_thread_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  bool stopping_ = false;
  // Each connection's thread under its socket's descriptor; a thread that
  // ends moves to ended_, joined by the accept loop or by Stop.
  std::map<int, std::thread> connections_;
  std::vector<std::thread> ended_;
};

}  // namespace inkloom::fakehttp
