// A plain HTTP/1.1 client over loopback for the control API tests: requests
// are written byte for byte as given, so tests can send what no well-behaved
// client would.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"

namespace api_test {

std::span<const api::EmbeddedFile> TestFiles();

using Reply = boost::beast::http::response<boost::beast::http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string Header(const Reply& r, boost::beast::http::field f) {
  auto it = r.find(f);
  return it == r.end() ? std::string() : std::string(it->value().data(), it->value().size());
}

// A socket to the server whose reads give up after `timeout_s`, so no test
// can hang on a server that never answers.
inline boost::asio::ip::tcp::socket Connect(boost::asio::io_context& ioc, uint16_t port, int timeout_s = 10) {
  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval tv{timeout_s, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

// Sends `raw` and reads one reply; nullopt when the server closed or failed
// instead of answering.
inline std::optional<Reply> Exchange(uint16_t port, const std::string& raw) {
  boost::asio::io_context ioc;
  auto s = Connect(ioc, port);
  boost::beast::error_code ec;
  boost::asio::write(s, boost::asio::buffer(raw), ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buf;
  boost::beast::http::response_parser<boost::beast::http::string_body> p;
  p.body_limit(64 * 1024 * 1024);
  boost::beast::http::read(s, buf, p, ec);
  if (ec) return std::nullopt;
  return p.release();
}

inline std::string BuildRequest(std::string_view method, std::string_view target, uint16_t port,
                                std::string_view body = "", const Headers& headers = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    has_host = has_host || k == "Host";
    r += k + ": " + v + "\r\n";
  }
  if (!has_host) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

// --- Tokens made by hand ---------------------------------------------------

inline std::string B64Url(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  return out;
}

// header.payload.signature with the signature made by `md` under `key`;
// a null `md` leaves the signature empty, as alg "none" does.
inline std::string MakeToken(const std::string& header, const std::string& payload, std::string_view key,
                             const EVP_MD* md) {
  std::string input = B64Url(header) + "." + B64Url(payload);
  std::string sig;
  if (md != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    sig = B64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
  }
  return input + "." + sig;
}

}  // namespace api_test
