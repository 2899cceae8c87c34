// The node on a desktop: a real tessary-node process under Xvfb, with a
// private session bus and our own StatusNotifierWatcher standing in for the
// panel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sni_watcher.h"
#include "x_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::ItemAddress;
using desktop_test::MenuEntry;
using desktop_test::FindProgram;
using desktop_test::SniWatcher;
using desktop_test::XServer;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::ApiPort;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::WaitUntil;
using testing_support::WriteFile;

constexpr const char* kRunning = "Tessary node running in the background.";
constexpr const char* kQuitLine = "Tessary shutting down from systray.";
// Start-up of a node with a web view on a loaded machine may be slow; none
// of these deadlines is ever waited out when things work.
constexpr auto kStartDeadline = 60s;
constexpr auto kDeadline = 30s;

// Runs a short-lived helper program to its end; its standard output, or
// empty when it failed.
std::optional<std::string> Output(std::vector<std::string> argv,
                                  std::map<std::string, std::string> env, const fs::path& dir) {
  ChildProcess child(std::move(argv), std::move(env), dir);
  if (child.Wait(kDeadline) != 0) return std::nullopt;
  return child.Stdout();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The status code of GET `target` on the loopback port, 0 without one.
int HttpStatus(uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[64] = {};
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      if (n > 12 && std::string_view(buf, 5) == "HTTP/") status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

// One X server and one session bus of the test's own, and a watcher on the
// bus. Skips when the machine has no Xvfb or dbus-daemon.
class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    const std::string bus = FindProgram("dbus-daemon");
    xwininfo_ = FindProgram("xwininfo");
    if (FindProgram("Xvfb").empty() || bus.empty() || xwininfo_.empty()) {
      GTEST_SKIP() << "needs Xvfb, dbus-daemon and xwininfo";
    }
    std::string why;
    x_ = XServer::Start(dir_.path(), &why);
    ASSERT_TRUE(x_) << why;
    display_ = x_->display();
    fs::create_directories(dir_ / "bus");
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{bus, "--session", "--nofork", "--print-address=1"},
        std::map<std::string, std::string>{}, dir_ / "bus");
    ASSERT_TRUE(WaitUntil([&] { return bus_->Stdout().find('\n') != std::string::npos; },
                          kDeadline))
        << bus_->Stderr();
    bus_address_ = bus_->Stdout().substr(0, bus_->Stdout().find('\n'));
    watcher_ = SniWatcher::Start(bus_address_, &why);
    ASSERT_TRUE(watcher_) << why;
  }

  void TearDown() override {
    node_.reset();
    watcher_.reset();
    bus_.reset();
    x_.reset();
  }

  // The environment of a desktop session on our display and bus. WebKit
  // runs as root here, without a GPU and without an accessibility bus.
  std::map<std::string, std::string> SessionEnv() const {
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    return {{"HOME", home_.path()},
            {"DISPLAY", display_},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"XDG_RUNTIME_DIR", dir_ / "runtime"},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"}};
  }

  // A node that stays on loopback: no LAN, discovery or STUN, the control
  // API and the peer server on ports of their own choosing.
  void StartNode(std::map<std::string, std::string> env, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{TESSARY_NODE_BINARY, "--data",      data_dir().string(),
                                  "--no-mdns",         "--no-discovery", "--no-stun",
                                  "--api-listen",      "127.0.0.1:0",  "--peer-listen",
                                  "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::create_directories(dir_ / "node");
    node_ = std::make_unique<ChildProcess>(std::move(argv), std::move(env), dir_ / "node");
  }

  fs::path data_dir() const { return home_ / ".tessary"; }

  bool NodeSays(const std::string& line) const {
    return node_->Stdout().find(line) != std::string::npos;
  }

  // Waits for the node's one tray item to register.
  std::optional<ItemAddress> WaitForItem() {
    if (!WaitUntil([&] { return !watcher_->Registered().empty() || node_->Wait(0ms); },
                   kStartDeadline)) {
      return std::nullopt;
    }
    auto items = watcher_->Registered();
    if (items.empty()) return std::nullopt;
    return items.front();
  }

  // The viewable top-level windows titled "Tessary"; empty when xwininfo
  // fails.
  std::optional<int> TessaryWindows() const {
    const std::map<std::string, std::string> env{{"DISPLAY", display_}};
    fs::create_directories(dir_ / "xwininfo");
    auto tree = Output({xwininfo_, "-root", "-children"}, env, dir_ / "xwininfo");
    if (!tree) return std::nullopt;
    static const std::regex kTopLevel(R"(^\s+(0x[0-9a-f]+) "Tessary": )");
    int viewable = 0;
    std::istringstream lines(*tree);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, kTopLevel)) continue;
      auto info = Output({xwininfo_, "-id", m[1].str()}, env, dir_ / "xwininfo");
      if (!info) return std::nullopt;
      if (info->find("Map State: IsViewable") != std::string::npos) ++viewable;
    }
    return viewable;
  }

  // Waits until the node's main loop has dealt with everything before this
  // call: the tray answers on that loop, after the work queued ahead of it.
  void RoundTrip(const ItemAddress& item) {
    std::string why;
    ASSERT_TRUE(watcher_->Menu(item, &why)) << why;
  }

  // The page fetched by the dashboard window: only the window asks for the
  // dashboard by the name "localhost".
  size_t DashboardFetches(uint16_t port) const {
    return Count(node_->Stdout(),
                 "\"GET http://localhost:" + std::to_string(port) + "/ HTTP/1.1\"");
  }

  TempDir dir_;
  TempDir home_;
  std::string xwininfo_, display_, bus_address_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<ChildProcess> bus_, node_;
  std::unique_ptr<SniWatcher> watcher_;
};

// The threads of `pid` other than its main thread that would take `sig`
// (do not block it), by id. The main thread is left out: waiting in
// sigwait, it shows the signals it waits for as unblocked.
std::vector<std::string> ThreadsTaking(pid_t pid, int sig) {
  std::vector<std::string> taking;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::istringstream status(testing_support::ReadFile(task.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & (1ULL << (sig - 1))) == 0) taking.push_back(task.path().filename());
    }
  }
  return taking;
}

int MenuId(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const MenuEntry& e : menu) {
    if (e.label == label) return e.id;
  }
  return -1;
}

TEST_F(Desktop, TrayStartsMinimizedOpensOneDashboardWindowAndQuits) {
  // A first, headless run writes the configuration; the user then asks
  // for a minimized start.
  StartNode(SessionEnv(), {"--headless"});
  ASSERT_TRUE(WaitUntil([&] { return NodeSays(kRunning) || node_->Wait(0ms); }, kStartDeadline));
  node_->Signal(SIGTERM);
  ASSERT_EQ(node_->Wait(kDeadline), 0) << node_->Stdout() << node_->Stderr();
  auto cfg = nlohmann::json::parse(testing_support::ReadFile(data_dir() / "config.json"),
                                   nullptr, false);
  ASSERT_TRUE(cfg.is_object());
  cfg["startMinimized"] = true;
  WriteFile(data_dir() / "config.json", cfg.dump());

  StartNode(SessionEnv());
  auto item = WaitForItem();
  ASSERT_TRUE(item) << node_->Stdout() << node_->Stderr();

  EXPECT_EQ(watcher_->StringProperty(*item, "Title"), "Tessary");
  // The icon is the program's own, at sizes a panel can use: whole ARGB
  // images, not all transparent.
  auto icons = watcher_->IconPixmaps(*item);
  ASSERT_TRUE(icons);
  ASSERT_FALSE(icons->empty());
  for (const auto& icon : *icons) {
    SCOPED_TRACE(icon.width);
    EXPECT_GT(icon.width, 0);
    EXPECT_EQ(icon.width, icon.height);
    ASSERT_EQ(icon.argb.size(), static_cast<size_t>(icon.width) * icon.height * 4);
    bool opaque = false;
    for (size_t i = 0; i < icon.argb.size() && !opaque; i += 4) opaque = icon.argb[i] == 0xff;
    EXPECT_TRUE(opaque);
  }
  std::string why;
  auto menu = watcher_->Menu(*item, &why);
  ASSERT_TRUE(menu) << why;
  EXPECT_THAT(*menu,
              ElementsAre(AllOf(Field(&MenuEntry::label, "Open Dashboard"),
                                Field(&MenuEntry::description, "Open the Tessary dashboard")),
                          AllOf(Field(&MenuEntry::label, "Quit"),
                                Field(&MenuEntry::description, "Shutdown Tessary"))));

  // Once the node runs, the tooltip names the device.
  ASSERT_TRUE(WaitUntil([&] { return NodeSays(kRunning) || node_->Wait(0ms); }, kStartDeadline))
      << node_->Stdout();
  ASSERT_TRUE(NodeSays(kRunning)) << node_->Stdout() << node_->Stderr();
  auto tooltip = watcher_->Tooltip(*item);
  ASSERT_TRUE(tooltip);
  EXPECT_EQ(tooltip->first, "Tessary");
  EXPECT_THAT(tooltip->second, StartsWith("Tessary: "));
  EXPECT_NE(tooltip->second, "Tessary: ");

  const uint16_t port = ApiPort(*node_);
  ASSERT_NE(port, 0);
  // The window set-up has run and found startMinimized: nothing is open.
  ASSERT_TRUE(WaitUntil([&] { return NodeSays("starts minimized"); }, kDeadline))
      << node_->Stdout();
  RoundTrip(*item);
  EXPECT_EQ(TessaryWindows(), 0);
  EXPECT_EQ(DashboardFetches(port), 0u);

  const int open = MenuId(*menu, "Open Dashboard");
  ASSERT_TRUE(watcher_->Click(*item, open, &why)) << why;
  ASSERT_TRUE(WaitUntil([&] { return TessaryWindows() == 1 && DashboardFetches(port) == 1; },
                        kDeadline))
      << "windows: " << TessaryWindows().value_or(-1) << "\n"
      << node_->Stdout() << node_->Stderr();

  // A second "Open Dashboard" finds the window open.
  ASSERT_TRUE(watcher_->Click(*item, open, &why)) << why;
  RoundTrip(*item);
  EXPECT_EQ(TessaryWindows(), 1);

  // "Quit" ends the process cleanly, however often it is clicked.
  const int quit = MenuId(*menu, "Quit");
  ASSERT_TRUE(watcher_->Click(*item, quit, &why)) << why;
  watcher_->Click(*item, quit);  // may find the node gone: no answer needed
  EXPECT_EQ(node_->Wait(kDeadline), 0) << node_->Stdout() << node_->Stderr();
  EXPECT_EQ(Count(node_->Stdout(), kQuitLine), 1u) << node_->Stdout();
}

// Without startMinimized (here: no configuration at all before the start)
// the dashboard opens by itself; SIGTERM ends the desktop shell as well.
TEST_F(Desktop, DashboardOpensAtStartAndSignalEndsTheShell) {
  StartNode(SessionEnv());
  ASSERT_TRUE(WaitForItem()) << node_->Stdout() << node_->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return ApiPort(*node_) != 0 || node_->Wait(0ms); },
                        kStartDeadline));
  const uint16_t port = ApiPort(*node_);
  ASSERT_NE(port, 0) << node_->Stdout();
  ASSERT_TRUE(WaitUntil([&] { return TessaryWindows() == 1 && DashboardFetches(port) == 1; },
                        kDeadline))
      << "windows: " << TessaryWindows().value_or(-1) << "\n"
      << node_->Stdout() << node_->Stderr();

  node_->Signal(SIGTERM);
  EXPECT_EQ(node_->Wait(kDeadline), 0) << node_->Stdout() << node_->Stderr();
  EXPECT_THAT(node_->Stdout(), HasSubstr("Tessary shutting down on signal TERM."));
}

// A panel that starts after the node (a desktop still logging in) finds
// the item all the same.
TEST_F(Desktop, TrayRegistersWithAPanelThatComesLater) {
  watcher_.reset();
  StartNode(SessionEnv());
  ASSERT_TRUE(WaitUntil([&] { return NodeSays(kRunning) || node_->Wait(0ms); }, kStartDeadline));
  ASSERT_TRUE(NodeSays(kRunning)) << node_->Stdout() << node_->Stderr();
  std::string why;
  watcher_ = SniWatcher::Start(bus_address_, &why);
  ASSERT_TRUE(watcher_) << why;
  auto item = WaitForItem();
  ASSERT_TRUE(item) << node_->Stdout() << node_->Stderr();
  auto menu = watcher_->Menu(*item, &why);
  ASSERT_TRUE(menu) << why;
  ASSERT_TRUE(watcher_->Click(*item, MenuId(*menu, "Quit"), &why)) << why;
  EXPECT_EQ(node_->Wait(kDeadline), 0) << node_->Stdout() << node_->Stderr();
}

// A node that cannot start ends the tray and with it the process, as a
// failure.
TEST_F(Desktop, StartupFailureEndsTheTray) {
  const testing_support::TakenLoopbackPort taken;
  ASSERT_GT(taken.port(), 0);
  StartNode(SessionEnv(), {"--peer-listen", "127.0.0.1:" + std::to_string(taken.port())});
  EXPECT_EQ(node_->Wait(kStartDeadline), 1) << node_->Stdout() << node_->Stderr();
  EXPECT_THAT(node_->Stdout(), HasSubstr("gRPC listen failed"));
  EXPECT_THAT(node_->Stdout(), HasSubstr(kQuitLine));
}

// No tray and no window, the control API serving as always: without a
// display, and with --headless on one.
TEST_F(Desktop, HeadlessWithoutDisplayOrWhenAsked) {
  struct Case {
    const char* name;
    bool display;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no display", false, {}},
      {"--headless", true, {"--headless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = SessionEnv();
    if (!c.display) env["DISPLAY"] = "";
    StartNode(env, c.args);
    ASSERT_TRUE(WaitUntil([&] { return NodeSays(kRunning) || node_->Wait(0ms); },
                          kStartDeadline));
    ASSERT_TRUE(NodeSays(kRunning)) << node_->Stdout() << node_->Stderr();
    const uint16_t port = ApiPort(*node_);
    EXPECT_EQ(HttpStatus(port, "/health"), 200);
    EXPECT_TRUE(watcher_->Registered().empty());
    for (const std::string& name : watcher_->Names()) {
      EXPECT_THAT(name, Not(StartsWith("org.kde.StatusNotifierItem"))) << name;
    }
    EXPECT_EQ(TessaryWindows(), 0);
    // Every thread, those the libraries start while loading included,
    // leaves the shutdown signals to the main thread's sigwait: one that
    // took them would end the process on the spot.
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
      EXPECT_THAT(ThreadsTaking(node_->pid(), sig), testing::IsEmpty()) << strsignal(sig);
    }
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(kDeadline), 0) << node_->Stdout() << node_->Stderr();
    EXPECT_THAT(node_->Stdout(), Not(HasSubstr(kQuitLine)));
    node_.reset();
  }
}

}  // namespace
