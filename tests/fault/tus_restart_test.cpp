// A resumable upload whose server is killed (SIGKILL) while data arrives: after the restart
// the upload is still there, its offset is what reached the disk, and it completes whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fault_client.h"
#include "tavu_process.h"
#include "test_helpers.h"
#include "tus_client.h"

using namespace tavutest;

// Sends half of an 8 MiB upload in a single PATCH, kills the server once its partial file holds at
// least 2 MiB, and starts another over the same share and HOME. The size of that partial file is
// the yardstick: the offset reported after the restart must equal it, and the second PATCH sends
// the data from there on. The final name must stay absent until that PATCH is through.
TEST(TusRestart, KilledMidPieceResumesWhereTheDataStopped) {
  TempDir share, home;
  share.mkdir("up");
  auto start = [&] {
    auto s = std::make_unique<TavuServer>(std::vector<std::string>{"--path=" + share.path()},
                                          Env{{"HOME", home.path()}});
    EXPECT_TRUE(s->ready()) << s->err();
    return s;
  };
  const std::string data = noise(8 << 20, 7);
  auto s = start();
  HttpReply created = TusClient(s->port()).create("/up", "movie.bin", data.size());
  ASSERT_EQ(created.status, 201);
  const std::string location = created.header("location").value_or("");

  // One PATCH of everything, sent half-way and held there.
  const std::string head = "PATCH " + location +
                           " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: 0\r\n"
                           "Content-Type: application/offset+octet-stream\r\nContent-Length: " +
                           std::to_string(data.size()) + "\r\n\r\n";
  int fd = sendPrefix(s->port(), head + data.substr(0, data.size() / 2));
  ASSERT_GE(fd, 0);
  // Size of the first partial file directly in the folder, or 0 when there is none, so polling can
  // begin before it exists.
  auto stored = [&] {
    for (const std::string& rel : tree(share.file("up")))
      if (rel.starts_with(".tavu-tus-")) return std::filesystem::file_size(share.file("up/" + rel));
    return std::uintmax_t(0);
  };
  ASSERT_TRUE(eventually([&] { return stored() >= (2u << 20); }));
  // Killed before the socket is closed, so the server cannot react to a client that went away.
  s->kill();
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(share.file("up/movie.bin")));

  s = start();
  TusClient c(s->port());
  HttpReply h = c.head(location);
  ASSERT_EQ(h.status, 200) << h.raw;
  const uint64_t offset = std::stoull(h.header("upload-offset").value_or("0"));
  EXPECT_EQ(offset, stored());
  EXPECT_GE(offset, 2u << 20);
  // Only 4 MiB of the body was ever sent, so a larger offset would claim bytes the server never
  // got.
  EXPECT_LE(offset, data.size() / 2);
  EXPECT_EQ(h.header("upload-length").value_or(""), std::to_string(data.size()));
  EXPECT_FALSE(std::filesystem::exists(share.file("up/movie.bin")));
  HttpReply rest = c.patch(location, offset, data.substr(offset));
  EXPECT_EQ(rest.status, 204) << rest.raw;
  EXPECT_TRUE(readFile(share.file("up/movie.bin")) == data);
  // The exact listing also proves that the partial file is gone.
  EXPECT_EQ(tree(share.file("up")), std::vector<std::string>{"movie.bin"});
}
