#pragma once
// A loopback site whose pages lose parts on the way, the way a proxy that cuts connections or a
// broken server makes them lose them, beside clean pages: a bare TCP server, so that each answer
// is cut exactly where the test wants it. Every answer closes its connection.
//
// Pages (each titled by its name):
//  /index            links to /clean, /cut-length and /missing-image, and has no parts of its own
//  /clean            a style sheet, an image and a font that all come whole
//  /cut-length       its style sheet promises 4,000 bytes, sends 200 and closes
//  /cut-chunked      its style sheet is chunked and closes after the first chunk
//  /cut-image        its image promises more than it sends
//  /missing-image    its image answers 404 (with a body)
//  /held             a tall page whose image far down loads lazily, once the scroll nears it, and is
//                    held without an answer until the site stops
//  /growing          its script adds 20 px to the page every 20 ms and at every frame, for good
//  /frame            a frame from the other loopback site name (localhost), in a process of its
//                    own, whose image answers 404
//  /close-delimited  its style sheet has no length and is cut by the connection's close: the browser
//                    cannot tell it from a whole one
//  /busy             once scrolled: a long poll (XHR) held open, a beacon cut short, a fetch answered
//                    500 and an event stream held open; none of them a part of the page

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace skimrook::test {

class IncompleteSite {
 public:
  IncompleteSite() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("incomplete site: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("incomplete site: no pipe");
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~IncompleteSite() { stop(); }
  IncompleteSite(const IncompleteSite&) = delete;
  IncompleteSite& operator=(const IncompleteSite&) = delete;

  // Lets every held answer go and waits for the server's threads.
  void stop() {
    if (stopped_.exchange(true)) return;
    const char byte = 'x';
    (void)!::write(wake_write_, &byte, 1);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
  }

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The same server under the other loopback name: another site, so its frames run in a process
  // of their own.
  [[nodiscard]] std::string other_site_url(const std::string& path) const {
    return "http://localhost:" + std::to_string(port_) + path;
  }

  // True once a browser has asked for `path`.
  [[nodiscard]] bool asked(const std::string& path) {
    std::lock_guard lock(mutex_);
    return asked_.count(path) != 0;
  }

 private:
  static std::string page(const std::string& title, const std::string& head, const std::string& body) {
    return "<!doctype html><html><head><title>" + title + "</title>" + head + "</head><body style=\"margin:0\"><h1>" +
           title + "</h1>" + body + "</body></html>";
  }

  // A whole answer with its length.
  static std::string whole(const std::string& type, const std::string& body, int status = 200) {
    const std::string reason = status == 200 ? "OK" : "Not Found";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static std::string style(int bytes) {
    std::string css = "h1 { color: #204080; }\n";
    while (css.size() < static_cast<std::size_t>(bytes)) css += "/* padding padding padding padding padding */\n";
    return css.substr(0, static_cast<std::size_t>(bytes));
  }

  static std::string svg(const std::string& colour) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"100\"><rect width=\"200\" "
           "height=\"100\" fill=\"" +
           colour + "\"/></svg>";
  }

  // What the server sends for `path`; an empty answer holds the connection open until the site stops.
  std::string answer(const std::string& path) {
    const std::string sheet = "<link rel=\"stylesheet\" href=\"";
    if (path == "/index") {
      return whole("text/html", page("index", "",
                                     "<a href=\"/clean\">clean</a> <a href=\"/cut-length\">cut</a> "
                                     "<a href=\"/missing-image\">missing</a>"));
    }
    if (path == "/clean") {
      return whole("text/html", page("clean", sheet + "/style.css\">",
                                     "<img src=\"/ok.svg\"><p style=\"font-family:'Skim'\">text</p>"
                                     "<style>@font-face{font-family:'Skim';src:url(/font.woff2)}</style>"));
    }
    if (path == "/style.css") return whole("text/css", style(4000));
    if (path == "/ok.svg") return whole("image/svg+xml", svg("#30a030"));
    if (path == "/font.woff2")
      return whole("font/woff2", std::string(64, 'F'));  // not a font: it loads, then fails to decode
    if (path == "/cut-length") return whole("text/html", page("cut-length", sheet + "/cut-length.css\">", ""));
    if (path == "/cut-length.css") {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nConnection: close\r\nContent-Length: 4000\r\n\r\n" +
             style(200);
    }
    if (path == "/cut-chunked") return whole("text/html", page("cut-chunked", sheet + "/cut-chunked.css\">", ""));
    if (path == "/cut-chunked.css") {
      const std::string chunk = style(300);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", chunk.size());
      return "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(size) + "\r\n" + chunk + "\r\n";  // no last chunk: the stream is cut
    }
    if (path == "/cut-image") return whole("text/html", page("cut-image", "", "<img src=\"/cut.svg\">"));
    if (path == "/cut.svg") {
      const std::string image = svg("#a03030");
      return "HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml\r\nConnection: close\r\nContent-Length: " +
             std::to_string(image.size() + 500) + "\r\n\r\n" + image;
    }
    if (path == "/missing-image") return whole("text/html", page("missing-image", "", "<img src=\"/missing.svg\">"));
    if (path == "/missing.svg") return whole("text/html", "<p>not here</p>", 404);
    if (path == "/held") {
      return whole("text/html", page("held", "",
                                     "<div style=\"height:6000px\"></div>"
                                     "<img loading=\"lazy\" src=\"/held.svg\" width=\"200\" height=\"100\">"));
    }
    if (path == "/held.svg") return {};
    if (path == "/growing") {
      return whole("text/html",
                   page("growing", "",
                        "<div id=\"feed\"></div><script>const grow = () => { const d = document.createElement('div');"
                        " d.style.height = '20px'; document.getElementById('feed').appendChild(d); };"
                        " setInterval(grow, 20); const frame = () => { grow(); requestAnimationFrame(frame); };"
                        " requestAnimationFrame(frame);</script>"));
    }
    if (path == "/frame") {
      return whole("text/html", page("frame", "", "<iframe src=\"" + other_site_url("/framed") + "\"></iframe>"));
    }
    if (path == "/framed") return whole("text/html", page("framed", "", "<img src=\"/missing.svg\">"));
    if (path == "/close-delimited") {
      return whole("text/html", page("close-delimited", sheet + "/close-delimited.css\">", ""));
    }
    if (path == "/close-delimited.css") {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nConnection: close\r\n\r\n" + style(200);
    }
    if (path == "/busy") {
      // Started by the capture's scroll, once the page has loaded: held requests before the load
      // would keep the navigation from ever being idle.
      return whole("text/html",
                   page("busy", "",
                        "<div style=\"height:3000px\"></div><script>addEventListener('scroll', () => {"
                        " const x = new XMLHttpRequest(); x.open('GET', '/poll'); x.send();"
                        " navigator.sendBeacon('/beacon-gone', 'x'); fetch('/api'); new EventSource('/events');"
                        " }, {once: true});</script>"));
    }
    if (path == "/poll" || path == "/events") return {};
    if (path == "/api") return whole("application/json", "{}", 500);
    if (path == "/beacon-gone") return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nx";
    return whole("text/html", "<p>no such page</p>", 404);
  }

  // True once the site is stopping, after waiting at most `ms`.
  bool stopping(int ms) const {
    pollfd p{wake_read_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (stopping(0)) break;
        continue;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      path = path.substr(0, path.find('?'));
      {
        std::lock_guard lock(mutex_);
        asked_.insert(path);
      }
      const std::string out = answer(path);
      if (out.empty()) {
        // Headers never come: held until the site stops.
        while (!stopping(100)) {
        }
      } else {
        std::size_t off = 0;
        while (off < out.size()) {
          const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        // The end of the answer, then what the browser still sends until it closes: a close with
        // unread bytes would reset the connection and could lose the answer's last bytes.
        ::shutdown(fd, SHUT_WR);
        for (int waited = 0; waited < 20 && !stopping(0); ++waited) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
      }
    }
    ::close(fd);
  }

  int port_ = 0;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::set<std::string> asked_;
};

}  // namespace skimrook::test
