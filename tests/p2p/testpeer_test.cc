// tessary-testpeer as tests and benchmarks drive it: a process that serves
// a scanned, watched folder to a paired device.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "fixture.h"
#include "testing/process.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using ::testing_support::ChildProcess;
using ::testing_support::TempDir;
using ::testing_support::WaitUntil;
using testing_support::Device;

// Asks for a folder's index with a request that names only the folder, and gathers the paths from
// all response messages. Deleted entries are left out; directories count as paths too, as the
// "sub" expected below shows.
std::set<std::string> IndexPaths(Tessary::Stub& stub, const std::string& folder) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = stub.ExchangeIndex(&ctx);
  IndexUpdateRequest req;
  req.set_folder_id(folder);
  stream->Write(req);
  // Closing the sending side tells the server that no more requests follow. Reads then run until
  // the stream ends, and only after that does Finish give the status.
  stream->WritesDone();
  std::set<std::string> paths;
  IndexUpdateRequest resp;
  while (stream->Read(&resp)) {
    for (const auto& f : resp.files()) {
      if (!f.is_deleted()) paths.insert(f.relative_path());
    }
  }
  EXPECT_TRUE(stream->Finish().ok());
  return paths;
}

TEST(TestPeer, ServesAScannedAndWatchedFolderToAPairedDevice) {
  TempDir tmp, out;
  const Device alice = Device::Make("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  std::filesystem::create_directories(tmp / "folder" / "sub");
  ::testing_support::WriteFile(tmp / "folder" / "sub" / "a.txt", "hello");
  // The port is chosen before the process starts because both its command line and the later Dial
  // need it.
  const int port = ::testing_support::FreeLoopbackPort();
  const std::string folder = "f0000000-0000-4000-8000-000000000001";
  ChildProcess peer({TESSARY_TESTPEER_BINARY, "--data", (tmp / "data").string(), "--listen",
                     "127.0.0.1:" + std::to_string(port), "--folder",
                     folder + "=" + (tmp / "folder").string(), "--pair",
                     alice.id.str() + "=" + alice.PublicKeyText(), "--share",
                     folder + "=" + alice.id.str()},
                    {}, out.path());
  // The match holds iterators into the searched string, so line lives out here with it; a string
  // local to the lambda would leave m dangling.
  std::smatch m;
  std::string line;
  ASSERT_TRUE(WaitUntil(
      [&] {
        line = peer.Stdout();
        // The pattern demands the closing newline, so a half-written line does not match and the
        // wait goes on.
        return std::regex_search(line, m, std::regex(R"(^device=(\S+) key=(\S+)\n$)"));
      },
      20s))
      << "stdout: " << peer.Stdout() << "\nstderr: " << peer.Stderr();
  const core::PeerId id(m[1].str());
  auto key = crypto::Base64Decode(m[2].str());
  ASSERT_TRUE(key.has_value());
  // The size is checked before the copy below, which writes through pk.begin() and would not stop
  // at the end of the array.
  ASSERT_EQ(key->size(), 32u);
  crypto::PublicKey pk{};
  std::copy(key->begin(), key->end(), pk.begin());

  auto stub = Tessary::NewStub(Dial("127.0.0.1:" + std::to_string(port), alice.tls, id, pk));
  EXPECT_EQ(IndexPaths(*stub, folder), (std::set<std::string>{"sub", "sub/a.txt"}));

  ::testing_support::WriteFile(tmp / "folder" / "sub" / "b.txt", "new");
  // Each poll is a new ExchangeIndex call, so the file must have reached the served index without
  // a restart of the process.
  EXPECT_TRUE(WaitUntil([&] { return IndexPaths(*stub, folder).contains("sub/b.txt"); }, 10s));

  peer.Signal(SIGTERM);
  EXPECT_EQ(peer.Wait(10s), 0);
  // A second start reuses the identity.
  ChildProcess again({TESSARY_TESTPEER_BINARY, "--data", (tmp / "data").string(), "--listen",
                      "127.0.0.1:" + std::to_string(::testing_support::FreeLoopbackPort())},
                     {}, out.path());
  ASSERT_TRUE(WaitUntil([&] { return again.Stdout().find("device=") == 0; }, 20s));
  // The first run's line holds both the device id and the key, so equality covers the two
  // together. The runs share the data directory, while the port is picked anew.
  EXPECT_EQ(again.Stdout(), line);
}

// Covers an option without its value and a folder argument without "=". Exit status 2 sets a
// refused command line apart from the 0 of an orderly stop.
TEST(TestPeer, RejectsBadArguments) {
  TempDir out;
  ChildProcess peer({TESSARY_TESTPEER_BINARY, "--data"}, {}, out.path());
  EXPECT_EQ(peer.Wait(10s), 2);
  ChildProcess bad({TESSARY_TESTPEER_BINARY, "--data", out.path().string(), "--listen",
                    "127.0.0.1:1", "--folder", "no-equals-sign"},
                   {}, out.path());
  EXPECT_EQ(bad.Wait(10s), 2);
}

}  // namespace
}  // namespace p2p
