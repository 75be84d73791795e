// A minimal HTTP/1.1 request (GET by default) over a plain socket, for the tests of the metrics endpoint.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace orvex::prometheusmeter::testutil {

struct HttpReply {
  int status = 0;
  std::string headers;  // the header lines, lower-cased names as sent
  std::string body;
};

// GET http://127.0.0.1:port/path; nullopt when no connection could be made or the reply was cut.
// A reply that does not come within a few seconds counts as cut: civetweb, stopping, may keep a
// connection it accepted but never served open and silent.
inline std::optional<HttpReply> HttpRequest(int port, const std::string& method, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  const timeval limit{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" +
                            "Connection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
  HttpReply r;
  r.status = std::stoi(raw.substr(9, 3));
  r.headers = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  const auto cl = r.headers.find("Content-Length: ");
  if (cl != std::string::npos && std::stoul(r.headers.substr(cl + 16)) != r.body.size()) return std::nullopt;
  return r;
}

inline std::optional<HttpReply> HttpGet(int port, const std::string& path) { return HttpRequest(port, "GET", path); }

// The value of header `name` (as sent), or empty.
inline std::string Header(const HttpReply& r, const std::string& name) {
  const auto at = r.headers.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + 4 + name.size();
  return r.headers.substr(from, r.headers.find("\r\n", from) - from);
}

}  // namespace orvex::prometheusmeter::testutil
