/*
 * Gives a TCP socket blocking connect, read and write calls with a time limit. Each call starts
 * one asynchronous asio operation whose handler stores its result in locals of the call, then
 * Impl::run drives the context until the handler has run or time is up. Results come back as plain
 * error numbers, 0 for success. A failed connect closes the socket, whereas a failed read or write
 * leaves it open for the caller to close. One operation at a time is assumed, since all share the
 * one context.
 */
#include "service/adapters/pubwin_socket.h"

#include <asio.hpp>

#include <optional>

namespace {

// The literal as IPv6 first, then as IPv4.
std::optional<asio::ip::address> ParseLiteral(const std::string& text) {
  asio::error_code error;
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, error);
  if (!error) return asio::ip::address(v6);
  const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, error);
  if (!error) return asio::ip::address(v4);
  return std::nullopt;
}

int ErrorNumber(const asio::error_code& error) {
  // End of stream belongs to asio's own error category, where its number would mean something else
  // as a system error; a peer that closes is therefore reported as a reset.
  if (error == asio::error::eof) return asio::error::connection_reset;
  return error.value();
}

}  // namespace

const int PubwinSocket::kTimedOut = asio::error::timed_out;
const int PubwinSocket::kConnectionReset = asio::error::connection_reset;
const int PubwinSocket::kInvalidArgument = asio::error::invalid_argument;

// Every operation is started asynchronously and the context is run for at
// most the time-out: asio's blocking calls cannot be given one.
class PubwinSocket::Impl {
 public:
  // Declared before mSocket, which is built on it and must be destroyed first.
  asio::io_context mIo;
  asio::ip::tcp::socket mSocket{mIo};

  // Runs the started operation; false when it did not end in time, in which
  // case it is cancelled and its handler has run.
  bool run(std::chrono::milliseconds timeout) {
    // A context that ran out of work stays stopped, and without this the next run_for would return
    // at once with the operation untouched.
    mIo.restart();
    mIo.run_for(timeout);
    // Stopped means no work is left, so the handler has run.
    if (mIo.stopped()) return true;
    asio::error_code ignored;
    mSocket.cancel(ignored);
    mIo.restart();
    // Waits for the cancelled handler. It refers to the caller's locals and buffer, so returning
    // earlier would let it write to memory no longer in use.
    mIo.run();
    return false;
  }

  Transfer finish(bool inTime, const asio::error_code& error, std::size_t bytes) {
    // Running out of time outranks whatever the handler stored, so a byte count is given only with
    // error 0. After an error the caller cannot tell how far the stream got.
    if (!inTime) return {0, asio::error::timed_out};
    if (error) return {0, ErrorNumber(error)};
    return {bytes, 0};
  }
};

PubwinSocket::PubwinSocket() : mImpl(std::make_unique<Impl>()) {}

PubwinSocket::~PubwinSocket() { close(); }

int PubwinSocket::connect(const std::string& address, std::uint16_t port,
                          std::chrono::milliseconds timeout) {
  // Comes first so that a bad address also leaves the socket closed, and so that async_connect
  // opens a new one of the family, IPv4 or IPv6, that the address needs.
  close();
  const std::optional<asio::ip::address> literal = ParseLiteral(address);
  if (!literal) return asio::error::invalid_argument;
  // Only a starting value: run does not return before the handler has replaced it.
  asio::error_code result = asio::error::would_block;
  mImpl->mSocket.async_connect(asio::ip::tcp::endpoint(*literal, port),
                               [&result](const asio::error_code& error) { result = error; });
  const bool inTime = mImpl->run(timeout);
  if (inTime && !result) return 0;
  // Makes isOpen() false after a failure; async_connect had already opened the socket.
  close();
  return inTime ? ErrorNumber(result) : asio::error::timed_out;
}

// Tells only that this side has not closed the socket; a peer that has gone shows up at the next
// read or write.
bool PubwinSocket::isOpen() const { return mImpl->mSocket.is_open(); }

PubwinSocket::Transfer PubwinSocket::writeSome(const char* data, std::size_t size,
                                               std::chrono::milliseconds timeout) {
  asio::error_code result;
  std::size_t moved = 0;
  // May send fewer than size bytes, so the caller loops. The buffer is not copied and has to stay
  // valid until run returns.
  mImpl->mSocket.async_write_some(asio::buffer(data, size),
                                  [&](const asio::error_code& error, std::size_t bytes) {
                                    result = error;
                                    moved = bytes;
                                  });
  const bool inTime = mImpl->run(timeout);
  return mImpl->finish(inTime, result, moved);
}

PubwinSocket::Transfer PubwinSocket::readSome(char* data, std::size_t size,
                                              std::chrono::milliseconds timeout) {
  asio::error_code result;
  std::size_t moved = 0;
  // Completes as soon as some bytes are there, not when the buffer is full; for a size above 0,
  // success means at least one byte.
  mImpl->mSocket.async_read_some(asio::buffer(data, size),
                                 [&](const asio::error_code& error, std::size_t bytes) {
                                   result = error;
                                   moved = bytes;
                                 });
  const bool inTime = mImpl->run(timeout);
  return mImpl->finish(inTime, result, moved);
}

void PubwinSocket::close() {
  // Makes repeated calls harmless, such as the destructor's after an explicit close.
  if (!mImpl->mSocket.is_open()) return;
  asio::error_code ignored;
  // Errors are ignored because the peer may already be gone, and the socket has to be closed
  // either way.
  mImpl->mSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  mImpl->mSocket.close(ignored);
}
