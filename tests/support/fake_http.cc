/*
 * Serves HTTP on loopback with blocking calls: one thread accepts, and each connection gets a
 * thread that feeds its requests to the answer callback. A connection thread cannot join itself,
 * so it leaves its handle in ended_ for the accept loop or Stop to join. Stop wakes blocked calls
 * by shutting sockets down, so connections_ must list only descriptors that are still open.
 */
#include "fake_http.h"

#include <sys/socket.h>

#include <boost/beast/core.hpp>

#include <fmt/core.h>

namespace inkloom::fakehttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Status Listener::Listen(uint16_t port, std::string_view who) {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Fail(fmt::format("{}: cannot listen on 127.0.0.1:{}: {}", who, port, ec.message()));
  // With port 0 the system picks the port, so the real number is read back.
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void Listener::Stop() {
  std::map<int, std::thread> open;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [fd, thread] : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  wake_.notify_all();
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  // No thread is added now; those still serving end on their shut socket.
  for (;;) {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return connections_.empty() || !ended_.empty(); });
    ended = std::move(ended_);
    ended_.clear();
    // Read under the same lock that took ended_, so an empty map means the last handles are
    // already in hand.
    const bool last = connections_.empty();
    lock.unlock();
    for (auto& t : ended) t.join();
    if (last) break;
  }
}

size_t Listener::Connections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

bool Listener::Pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [&] { return stopping_; });
}

void Listener::AcceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      // Checked under the lock Stop takes, so no connection is added after Stop has shut down the
      // listed ones.
      if (stopping_) return;
      ended = std::move(ended_);
      ended_.clear();
      if (!ec) {
        const int fd = socket.native_handle();
        // Started while mu_ is held: a connection that ends at once still finds its own entry in
        // Serve.
        connections_[fd] = std::thread([this, s = std::move(socket)]() mutable { Serve(s); });
      }
    }
    // Threads that have ended are joined here, off the answer path; each has
    // let go of the lock for good.
    for (auto& t : ended) t.join();
  }
}

void Listener::Serve(tcp::socket& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    Request req;
    beast::http::read(socket, buffer, req, ec);
    if (ec) break;
    if (!answer_(socket, req)) break;
    if (!req.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  // Forget the descriptor before it is closed and its number reused.
  std::lock_guard lock(mu_);
  auto it = connections_.find(socket.native_handle());
  ended_.push_back(std::move(it->second));
  connections_.erase(it);
  socket.close(ignored);
  wake_.notify_all();
}

}  // namespace inkloom::fakehttp
