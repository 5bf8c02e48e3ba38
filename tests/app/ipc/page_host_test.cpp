// The page host, from a client's side: only requests with its token, its own
// Host and (for the bridge's socket, always) its own Origin are served; only
// the embedded files, by exact name; the bridge's socket carries calls and
// events and is closed by a message over 16 MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "app/ipc/page_host.hpp"
#include "core/rt/runtime.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/web_assets.hpp"

using namespace zelto;
using namespace zelto::app;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Starts the runtime, registers "unpair", starts the host on the runtime's executor, and runs the
// UI loop on its own thread. Replies are delivered through that loop, so they reach sockets while
// the test blocks on a read.
struct PageHostTest : ::testing::Test {
  void SetUp() override {
    runtime.start();
    dispatcher->sync("unpair", [](const ipc::Caller& c, std::string id) { return c.label + ":" + id; });
    host = PageHost::start(runtime.executor(), bridge, options);
    ui_thread = std::thread([this] { ui->run(); });
  }
  void TearDown() override {
    // The host is stopped first, then the loop is told to quit and its thread joined. A
    // std::thread still joinable at destruction would call std::terminate.
    host->stop();
    ui->quit(0);
    ui_thread.join();
  }

  // Only this exact Host value is served. The cases below refuse "localhost" with the same port.
  std::string own_host() const { return "127.0.0.1:" + std::to_string(host->port()); }
  std::string own_origin() const { return "http://" + own_host(); }
  // Every served path starts with the secret token as its first segment.
  std::string base() const { return "/" + host->token() + "/"; }

  // Sends one request on a fresh connection and reads one response. Leaving host_field or origin
  // as nullopt omits that header, so missing headers can be tested. prepare_payload sets the
  // length fields for the body.
  http::response<http::string_body> get(const std::string& target, std::optional<std::string> host_field,
                                        std::optional<std::string> origin = std::nullopt,
                                        http::verb verb = http::verb::get) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), host->port()));
    http::request<http::string_body> req{verb, target, 11};
    if (host_field) req.set(http::field::host, *host_field);
    if (origin) req.set(http::field::origin, *origin);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }
  unsigned status(const std::string& target) { return get(target, own_host()).result_int(); }

  // A bridge socket for `page`; throws when the handshake is refused.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> open_socket(net::io_context& io, const std::string& page,
                                                                   std::optional<std::string> origin) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), host->port()));
    // The Origin header is added only when one is given, so the handshake can also be tried
    // without it.
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    ws->handshake(own_host(), base() + "ws/" + page);
    return ws;
  }

  // PageHost::start reads these in SetUp, so a derived fixture must set them in its constructor,
  // as PageHostAcceptTest does.
  PageHostOptions options;  // set before SetUp runs (in a constructor)
  std::shared_ptr<platform::fake::FakeUiLoop> ui = std::make_shared<platform::fake::FakeUiLoop>();
  rt::Runtime runtime;
  std::shared_ptr<ipc::Dispatcher> dispatcher = std::make_shared<ipc::Dispatcher>(ui, runtime.executor());
  // The bridge has no window shell here, so only host pages attached through the socket take part.
  std::shared_ptr<PageBridge> bridge = std::make_shared<PageBridge>(ui, nullptr, dispatcher);
  std::shared_ptr<PageHost> host;
  std::thread ui_thread;
};

}  // namespace

TEST(PageHostRules, LabelsAndScriptInsertion) {
  // index.html is the "main" window. Other pages take their file name without ".html".
  EXPECT_EQ(label_for_page("index.html"), "main");
  EXPECT_EQ(label_for_page("files.html"), "files");
  EXPECT_EQ(label_for_page("quick.html"), "quick");
  // The tag is inserted right after the head's opening tag, matched whatever its case. Without a
  // head it goes at the very front.
  EXPECT_EQ(with_bridge_script("<html><HEAD><title>x</title></HEAD>"),
            "<html><HEAD><script src=\"bridge.js\"></script><title>x</title></HEAD>");
  EXPECT_EQ(with_bridge_script("<p>bare</p>"), "<script src=\"bridge.js\"></script><p>bare</p>");
}

TEST_F(PageHostTest, ServesTheEmbeddedPagesWithTheirHeaders) {
  // The token is 64 lowercase hex characters.
  EXPECT_EQ(host->token().size(), 64u);
  EXPECT_EQ(host->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(host->url(), "http://" + own_host() + base() + "index.html");

  auto page = get(base() + "index.html", own_host());
  ASSERT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(page["Content-Security-Policy"], platform::PAGE_CSP);
  const std::string& body = page.body();
  auto script = body.find("<script src=\"bridge.js\"></script>");
  ASSERT_NE(script, std::string::npos);
  // The bridge script must come before any other script in the page.
  EXPECT_LT(script, body.find("<script", script + 1));

  auto js = get(base() + "bridge.js", own_host());
  ASSERT_EQ(js.result_int(), 200u);
  EXPECT_EQ(js[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body(), std::string(platform::find_web_asset("bridge.js")->bytes));
  // A query string is ignored when the asset name is matched.
  auto logo = get(base() + "logo.png?v=1", own_host());
  ASSERT_EQ(logo.result_int(), 200u);
  EXPECT_EQ(logo[http::field::content_type], "image/png");
}

TEST_F(PageHostTest, RefusesWhatIsNotItsOwn) {
  std::string wrong = host->token();
  // Changes exactly one character: an 'a' becomes 'b' and anything else becomes 'a', so the token
  // always differs.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct Case {
    std::string target;
    std::optional<std::string> host_field;
    std::optional<std::string> origin;
    unsigned status;
  };
  const std::string h = own_host();
  // Token, Host and Origin failures answer 403. Names are matched exactly, with case, trailing
  // slash and any dot segments (raw or percent-encoded) kept, and unknown names answer 404. A
  // 63-character prefix of the token is still refused.
  const std::vector<Case> cases = {
      {base() + "index.html", h, std::nullopt, 200},
      {base() + "index.html", h, own_origin(), 200},
      {"/" + wrong + "/index.html", h, std::nullopt, 403},
      {"/" + host->token().substr(0, 63) + "/index.html", h, std::nullopt, 403},
      {"/index.html", h, std::nullopt, 403},
      {base() + "index.html", "localhost:" + std::to_string(host->port()), std::nullopt, 403},
      {base() + "index.html", "attacker.example", std::nullopt, 403},
      {base() + "index.html", std::nullopt, std::nullopt, 403},
      {base() + "index.html", h, "http://attacker.example", 403},
      {base() + "index.html", h, "null", 403},
      {base() + "../index.html", h, std::nullopt, 404},
      {base() + "%2e%2e/index.html", h, std::nullopt, 404},
      {base() + "%2e%2e%2findex.html", h, std::nullopt, 404},
      {base() + "INDEX.html", h, std::nullopt, 404},
      {base() + "index.html/", h, std::nullopt, 404},
      {base(), h, std::nullopt, 404},
      {base() + "ws/index.html", h, std::nullopt, 404},  // a socket's path, without the upgrade
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " host=" + c.host_field.value_or("-") + " origin=" + c.origin.value_or("-"));
    EXPECT_EQ(get(c.target, c.host_field, c.origin).result_int(), c.status);
  }
  // Only GET is served; POST on a valid page gets 405.
  EXPECT_EQ(get(base() + "index.html", h, std::nullopt, http::verb::post).result_int(), 405u);
}

// What HTTP cannot take is answered with a status line before the close, not
// dropped in silence.
TEST_F(PageHostTest, AMalformedRequestIsAnsweredWithBadRequest) {
  const std::string h = own_host();
  // The target carries a NUL, 0x01 or DEL byte, a header name contains a space, or the line is not
  // HTTP at all.
  const std::vector<std::string> requests = {
      "GET " + base() + std::string("index.html\0", 11) + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n",
      "GET " + base() + "index.html\x01 HTTP/1.1\r\nHost: " + h + "\r\n\r\n",
      "GET " + base() + "index.html\x7f HTTP/1.1\r\nHost: " + h + "\r\n\r\n",
      "GET " + base() + "index.html HTTP/1.1\r\nHo st: " + h + "\r\n\r\n",
      "not http at all\r\n\r\n",
  };
  for (const std::string& raw : requests) {
    SCOPED_TRACE(::testing::PrintToString(raw));
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), host->port()));
    net::write(socket, net::buffer(raw));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    // The error code form is used so that a silently dropped connection fails the assertion
    // instead of throwing.
    http::read(socket, buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_FALSE(res.keep_alive());
    // Then the connection ends.
    char byte;
    // After the 400 the host closes the connection, so the next read ends in eof.
    socket.read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
}

TEST_F(PageHostTest, TheSocketNeedsItsOwnOriginAndAPage) {
  net::io_context io;
  // The socket refuses a missing Origin, a foreign one, and even "localhost" with the right port.
  // Each refusal shows up as upgrade_declined.
  for (std::optional<std::string> origin :
       {std::optional<std::string>(), std::optional<std::string>("http://attacker.example"),
        std::optional<std::string>("http://localhost:" + std::to_string(host->port()))}) {
    SCOPED_TRACE(origin.value_or("no origin"));
    try {
      open_socket(io, "index.html", origin);
      ADD_FAILURE() << "the handshake was accepted";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << e.what();
    }
  }
  // A socket is only opened for a page. An asset or an unknown page name fails the handshake.
  EXPECT_THROW(open_socket(io, "style.css", own_origin()), boost::system::system_error);
  EXPECT_THROW(open_socket(io, "nope.html", own_origin()), boost::system::system_error);
}

TEST_F(PageHostTest, CallsAndEventsTravelOverTheSocket) {
  net::io_context io;
  auto ws = open_socket(io, "files.html", own_origin());
  // The reply's value "files:p" shows the socket's calls carry the label derived from files.html.
  ws->write(net::buffer(std::string(R"({"k":"invoke","id":3,"cmd":"unpair","args":{"id":"p"}})")));
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_EQ(json::parse(beast::buffers_to_string(buffer.data())),
            json::parse(R"({"k":"reply","id":3,"ok":true,"value":"files:p"})"));
  buffer.clear();
  bridge->emit("queue", json::Value::array());
  ws->read(buffer);
  EXPECT_EQ(json::parse(beast::buffers_to_string(buffer.data()))["event"], "queue");

  // A large message within the bound is taken.
  std::string big = R"({"k":"invoke","id":4,"cmd":"unpair","args":{"id":")" + std::string(15 * 1024 * 1024, 'x') + "\"}}";
  ws->write(net::buffer(big));
  buffer.clear();
  ws->read(buffer);
  EXPECT_EQ(json::parse(beast::buffers_to_string(buffer.data()))["id"], 4);
}

TEST_F(PageHostTest, AMessageOverTheBoundClosesTheSocket) {
  net::io_context io;
  auto ws = open_socket(io, "index.html", own_origin());
  std::string too_big(PAGE_HOST_MESSAGE_MAX + 1, 'x');
  boost::system::error_code ec;
  // The write may fail or succeed, depending on when the host closes. Only the read result is
  // checked.
  ws->write(net::buffer(too_big), ec);
  beast::flat_buffer buffer;
  ws->read(buffer, ec);
  // Depending on timing, the close shows up as a close frame, a reset, eof or a broken pipe.
  EXPECT_TRUE(ec == websocket::error::closed || ec == net::error::connection_reset || ec == net::error::eof ||
              ec == net::error::broken_pipe)
      << ec.message();
  if (ec == websocket::error::closed) {
    // When a close frame was read, its code must be too_big.
    EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
  }
}

namespace {

// A host whose failed accepts are recorded with the instant of each.
struct PageHostAcceptTest : PageHostTest {
  // Runs before SetUp starts the host, so the pause and logger are in place for the first accept.
  PageHostAcceptTest() {
    options.accept_pause = 300ms;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(m);
      failures.push_back({line, std::chrono::steady_clock::now()});
      cv.notify_all();
    };
  }
  struct Failure {
    std::string line;
    std::chrono::steady_clock::time_point at;
  };
  // Waits up to 20 s for at least n recorded failures. It returns false on timeout.
  bool wait_failures(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return failures.size() >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<Failure> failures;
};

// Takes every free descriptor of the process (under a lowered limit), so
// that the next accept fails with EMFILE; gives them back when it goes.
class DescriptorsTaken {
 public:
  // Counts the open descriptors through /proc/self/fd and lowers the soft limit to that count plus
  // 16. It then opens /dev/null until the open fails, which it expects to be EMFILE.
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved_;
    low.rlim_cur = open + 16;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      fds_.push_back(fd);
    }
  }
  // The descriptors are closed before the saved limit is restored.
  ~DescriptorsTaken() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

}  // namespace

TEST_F(PageHostAcceptTest, NoFreeDescriptorPausesTheListenerAndTheConnectionIsServedAfterwards) {
  net::io_context io;
  beast::tcp_stream stream(io);
  // The socket is opened before the descriptors are taken, so connect needs no new descriptor. The
  // connection can then wait in the listener's backlog.
  stream.socket().open(tcp::v4());  // its descriptor is taken before the others go
  {
    DescriptorsTaken taken;
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), host->port()));
    // The host cannot take the connection: it tries again after each pause
    // instead of at once, over and over.
    ASSERT_TRUE(wait_failures(3));
    std::lock_guard lock(m);
    EXPECT_NE(failures[0].line.find("[page-host] accept: Too many open files"), std::string::npos) << failures[0].line;
    // Three failures span two pauses, so the first and third must be at least 2 × 300 ms apart.
    // The 20 ms is slack for timer precision.
    EXPECT_GE(failures[2].at - failures[0].at, 2 * 300ms - 20ms);
  }
  // Descriptors free again: the waiting connection is served.
  http::request<http::string_body> req{http::verb::get, base() + "index.html", 11};
  req.set(http::field::host, own_host());
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
}
