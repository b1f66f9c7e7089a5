// The three pages: the frame around each body, the title in the page script, the notice, the
// jQuery build for old browsers and the note about a newer version, which comes from a local
// stand-in for the version host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono_literals;

namespace {

const std::string kNewer = "（已有新版本，";

// Reads the JavaScript string literal that starts at `from` (just after its opening quote)
// back into the text it stands for, taking only the escapes that JSON knows too, so that the
// literal reads the same in a script and in a JSON parser.
std::string unJs(const std::string& page, size_t from) {
  std::string out;
  for (size_t i = from; i < page.size() && page[i] != '\''; ++i) {
    if (page[i] != '\\') {
      out += page[i];
      continue;
    }
    char e = page[++i];
    if (e == 'u') {
      unsigned cp = std::stoul(page.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'f') {
      out += '\f';
    } else if (e == 'b') {
      out += '\b';
    } else if (e == '"' || e == '\\' || e == '/') {
      out += e;
    } else {
      return "<escape \\" + std::string(1, e) + " unknown to JSON>";
    }
  }
  return out;
}

// A stand-in for the version host: answers every request with `reply` (a whole HTTP
// response) and remembers the request heads.
class VersionHost {
 public:
  explicit VersionHost(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~VersionHost() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path = "/tavu/api/curver") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Extra answers by request path, for redirects.
  void route(const std::string& path, const std::string& reply) {
    std::lock_guard lock(mu_);
    routes_.emplace_back(path, reply);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (head.find("\r\n\r\n") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, n);
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
        reply = reply_;
        for (auto& [path, r] : routes_)
          if (head.starts_with("GET " + path + " ")) reply = r;
      }
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::pair<std::string, std::string>> routes_;
  std::thread thread_;
};

std::string answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(Pages, EachPageInTheFrame) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string path;
    std::string marker;  // a piece of the body
  };
  const std::vector<Case> cases = {
      {"/", "<tbody id=\"filelist\"></tbody>"},
      {"/contact", "BUG提交: <a href=\"mailto:"},
      {"/donate", "<img src=\"/asset/images/wechatqr.png\" width=\"250\" height=\"300\""},
  };
  for (const Case& c : cases) {
    auto r = request(s.port(), "GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8") << c.path;
    EXPECT_NE(r.body.find(c.marker), std::string::npos) << c.path;
    EXPECT_NE(r.body.find("<html lang=\"zh-CN\">"), std::string::npos) << c.path;
    EXPECT_NE(r.body.find(">v1.10</span>"), std::string::npos) << c.path;
    EXPECT_EQ(r.body.find(kNewer), std::string::npos) << c.path;
    EXPECT_NE(r.body.find("document.title = '联系 - ' + 'Mola File Explorer';"), std::string::npos);
    EXPECT_EQ(r.body.find("{{"), std::string::npos) << c.path;
  }
  // Only GET is routed.
  EXPECT_EQ(request(s.port(), "POST", "/contact").status, 405);
  EXPECT_EQ(request(s.port(), "GET", "/contact/").status, 301);
}

// The pieces of the file-list page, each after the one before it in the page's text.
TEST(Pages, FileListPageInOrder) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string page = request(s.port(), "GET", "/").body;
  const std::vector<std::string> pieces = {
      "<html lang=\"zh-CN\">",
      "<meta name=\"renderer\" content=\"webkit\">",
      "<meta name=\"force-rendering\" content=\"webkit\">",
      "<meta charset=\"utf-8\">",
      "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "href=\"asset/images/logo.ico\"",
      "<link rel=\"stylesheet\" href=\"asset/bootstrap/3.3.7/bootstrap.min.css\">",
      "<link rel=\"stylesheet\" href=\"asset/css/ie10-viewport-bug-workaround.css\">",
      "<link rel=\"stylesheet\" href=\"asset/css/tavu.min.css\">",
      "<link rel=\"stylesheet\" href=\"asset/css/viewer.min.css\">",
      "<link rel=\"stylesheet\" href=\"asset/jquery-confirm/3.3.4/jquery-confirm.min.css\">",
      "<script src=\"asset/js/ie-emulation-modes-warning.js\"></script>",
      "<script src=\"asset/js/clipboard.min.js\"></script>",
      "<!--[if lt IE 9]>",
      "<script src=\"asset/js/html5shiv.js\"></script>",
      "<script src=\"asset/js/respond.js\"></script>",
      "<![endif]-->",
      "</head>",
      "id=\"maincontainer\"",
      // The toolbar: four write actions, the search group, the account button at the end.
      "id=\"uploadBtn\"",
      "id=\"uploadFileInput\"",
      "id=\"uploadDirBtn\"",
      "id=\"uploadDirInput\"",
      "id=\"createTextBtn\"",
      "id=\"createdirBtn\"",
      "id=\"searchCtrl\"",
      "id=\"searchText\"",
      "id=\"btnSearch\"",
      "id=\"searchMenuBtn\"",
      "在当前页面中搜索",
      "在整个服务器中搜索",
      "id=\"userBtn\">登录</button>",
      "id=\"breadcrumb\"",
      "根目录",
      "id=\"table\"",
      "id=\"nameCol\">文件</th>",
      "id=\"sizeCol\">大小</th>",
      "id=\"timeCol\">修改时间</th>",
      "id=\"handleCol\">操作</th>",
      "<tbody id=\"filelist\"></tbody>",
      "id=\"qrModal\"",
      "id=\"qrcode\"",
      "id=\"btnCopyDlLink\">复制链接</button>",
      "id=\"btnClose\"",
      "id=\"progressModal\"",
      "文件上传",
      "id=\"loginModal\"",
      "id=\"loginTitle\">用户登录</h4>",
      "用户:",
      "id=\"userInput\"",
      "密码:",
      "type=\"password\" class=\"form-control\" id=\"pwdInput\"",
      "id=\"btnLogin\">登录</button>",
      // Kept from browsers before IE 10, which cannot read it.
      "<!--[if !IE]><!--><script src=\"asset/js/tus.min.js\"></script><!--<![endif]-->",
      "class=\"footer fileitemTr\"",
      ">v1.10</span>",
      "<a href=\"/contact\" target=\"_blank\"",
      "联系</a>",
      "<a href=\"/donate\" target=\"_blank\"",
      "捐助</a>",
      "<script src=\"asset/js/jquery.min.js\"></script>",
      "<script src=\"asset/js/ie10-viewport-bug-workaround.js\"></script>",
      "<script src=\"asset/bootstrap/3.3.7/bootstrap.min.js\"></script>",
      "<script src=\"asset/js/cookies.js\"></script>",
      "<script src=\"asset/js/qrcode.min.js\"></script>",
      "<script src=\"asset/js/viewer.min.js\"></script>",
      "<script src=\"asset/js/tavu.min.js\"></script>",
      "<script src=\"asset/jquery-confirm/3.3.4/jquery-confirm.min.js\"></script>",
      "</body>",
  };
  size_t at = 0;
  for (const std::string& piece : pieces) {
    size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + piece.size();
  }
  EXPECT_EQ(page.find("<title>"), std::string::npos);
  EXPECT_EQ(countOf(page, "<script src="), 13);
}

TEST(Pages, TitleNoticeAndOldBrowsers) {
  TempDir share;
  TempDir conf;
  const std::string title = "Bob's </script><script>alert(1)</script> & \"co\" +1 `x` \\ 中";
  conf.write("tavu.ini", "html.title = " + title + "\nhtml.notice = <b>Closed on Sunday</b>\n");
  TavuServer s({"--path=" + share.path(), "--file=" + conf.file("tavu.ini")});
  ASSERT_TRUE(s.ready()) << s.err();

  auto page = request(s.port(), "GET", "/").body;
  // Three string literals carry the title, each reading back as typed, none ending the script.
  int literals = 0;
  for (const std::string lead : {"'联系 - ' + '", "'捐助 - ' + '", "document.title = '"}) {
    size_t at = page.rfind(lead);
    ASSERT_NE(at, std::string::npos) << lead;
    EXPECT_EQ(unJs(page, at + lead.size()), title) << lead;
    ++literals;
  }
  EXPECT_EQ(literals, 3);
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(countOf(page, "<script"), countOf(page, "</script>"));
  EXPECT_NE(page.find("<div class=\"header\"><b>Closed on Sunday</b></div>"), std::string::npos);
  // The notice belongs to the file list only.
  EXPECT_EQ(request(s.port(), "GET", "/contact").body.find("Closed on Sunday"), std::string::npos);

  struct Agent {
    std::string userAgent;
    std::string script;
  };
  const std::vector<Agent> agents = {
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)", "asset/js/jquery.min.1.11.3.js"},
      {"Mozilla/4.0 (compatible; msie 8.0; Windows NT 6.1)", "asset/js/jquery.min.js"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0", "asset/js/jquery.min.js"},
  };
  for (const Agent& a : agents) {
    auto r = request(s.port(), "GET", "/donate", {"User-Agent: " + a.userAgent});
    EXPECT_NE(r.body.find("<script src=\"" + a.script + "\"></script>"), std::string::npos)
        << a.userAgent;
    // The script named is really there.
    EXPECT_EQ(request(s.port(), "GET", "/" + a.script).status, 200) << a.script;
  }
}

TEST(Pages, NoNoticeBlockWithoutANotice) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_EQ(request(s.port(), "GET", "/").body.find("class=\"header\""), std::string::npos);
}

TEST(Pages, NewerVersionNoteFromTheVersionHost) {
  struct Case {
    std::string name;
    std::string reply;
    bool note;
  };
  const std::vector<Case> cases = {
      {"newer", answer("200 OK", "1.11"), true},
      {"major only", answer("200 OK", "2"), true},
      {"status not looked at", answer("500 Internal Server Error", "1.11"), true},
      {"same", answer("200 OK", "1.10"), false},
      {"older minor", answer("200 OK", "1.9"), false},
      {"line break kept", answer("200 OK", "1.11\n"), false},
      {"three pieces", answer("200 OK", "1.11.2"), false},
      {"an error page", answer("404 Not Found", "<html>404</html>"), false},
      {"redirect followed", "HTTP/1.1 302 Found\r\nLocation: /real\r\nContent-Length: 0\r\n\r\n",
       true},
  };
  TempDir share;
  // Every server starts at once: the first fetch comes 3 seconds after the start.
  std::vector<std::unique_ptr<VersionHost>> hosts;
  std::vector<std::unique_ptr<TavuServer>> servers;
  for (const Case& c : cases) {
    hosts.push_back(std::make_unique<VersionHost>(c.reply));
    hosts.back()->route("/real", answer("200 OK", "1.12"));
    servers.push_back(
        std::make_unique<TavuServer>(std::vector<std::string>{"--path=" + share.path()},
                                     Env{{"TAVU_VERSION_URL", hosts.back()->url()}}));
    ASSERT_TRUE(servers.back()->ready()) << servers.back()->err();
  }
  auto started = std::chrono::steady_clock::now();
  // Before the first fetch there is no note. A slow start (a sanitized build) can let the first
  // servers fetch already; a page read while its host has still seen no request shows none.
  for (size_t i = 0; i < servers.size(); ++i) {
    std::string body = request(servers[i]->port(), "GET", "/").body;
    if (hosts[i]->heads().empty()) EXPECT_EQ(body.find(kNewer), std::string::npos) << i;
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Wait for the fetch, then for the page to show what it brought.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (hosts[i]->heads().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(hosts[i]->heads().empty()) << c.name;
    // The poll stores the text as soon as it has read it.
    bool shown = false;
    auto settle = std::chrono::steady_clock::now() + (c.note ? 3s : 500ms);
    do {
      std::this_thread::sleep_for(50ms);
      shown = request(servers[i]->port(), "GET", "/").body.find(kNewer) != std::string::npos;
    } while (!shown && std::chrono::steady_clock::now() < settle);
    EXPECT_EQ(shown, c.note) << c.name;
    if (c.note) {
      auto page = request(servers[i]->port(), "GET", "/contact").body;
      EXPECT_NE(page.find(kNewer + "<a href=\"http://"), std::string::npos) << c.name;
      EXPECT_NE(page.find(">去下载</a>)</span>"), std::string::npos) << c.name;
    }
    std::string first = hosts[i]->heads().front();
    EXPECT_TRUE(first.starts_with("GET /tavu/api/curver HTTP/1.1\r\n")) << first;
  }
  // One fetch per period: nothing more follows the first within the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(hosts[i]->heads().size(), cases[i].name == "redirect followed" ? 2u : 1u)
        << cases[i].name;
}

TEST(Pages, UnreachableVersionHostIsSilent) {
  TempDir share;
  // A port that was free: nobody answers there.
  std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/tavu/api/curver";
  // A guest that only reads: start-up itself then has nothing to warn about.
  TavuServer s({"--path=" + share.path(), "--rule=::r"}, {{"TAVU_VERSION_URL", url}});
  ASSERT_TRUE(s.ready()) << s.err();
  std::this_thread::sleep_for(3500ms);
  auto r = request(s.port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(kNewer), std::string::npos);
  EXPECT_EQ(s.err(), "");
}

}  // namespace
