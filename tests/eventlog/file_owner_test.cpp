// The file owner: what close() reports, and that a file is closed exactly once.
#include <gtest/gtest.h>

#include "eventlog/file_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

// Checks the file owner against real descriptors and streams on /dev/full and /dev/null, going
// from explicit close through moves to destruction. This helper asks the kernel whether a number
// is still open, so the tests need not rely on the owner's own fields. Its answer holds only while
// nothing else opens a file in between, because the lowest free number is handed out again.
bool is_open_descriptor(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(OwnedFileTest, StreamCloseReportsTheLostFlushAndASecondCloseIsANoOp) {
  // /dev/full opens normally but fails writes with ENOSPC, so the loss surfaces only when closing
  // flushes the buffer.
  OwnedFile file(std::fopen("/dev/full", "w"));
  ASSERT_NE(file.stream, nullptr);
  EXPECT_EQ(file.fd, fileno(file.stream));
  ASSERT_EQ(std::fputs("buffered until the close", file.stream), 1);  // stays in the buffer
  int error_number = 0;
  EXPECT_FALSE(file.close(error_number));
  EXPECT_EQ(error_number, ENOSPC);
  EXPECT_EQ(file.stream, nullptr);
  EXPECT_EQ(file.fd, -1);
  // Cleared so that the ENOSPC from the first close cannot pass for a result of the second.
  error_number = 0;
  EXPECT_TRUE(file.close(error_number));
  EXPECT_EQ(error_number, 0);
}

TEST(OwnedFileTest, DescriptorCloseReportsADescriptorThatWasNoLongerOpen) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::close(fd), 0);  // closed behind the owner's back
  OwnedFile file(fd);
  int error_number = 0;
  EXPECT_FALSE(file.close(error_number));
  EXPECT_EQ(error_number, EBADF);
  EXPECT_EQ(file.fd, -1);
}

TEST(OwnedFileTest, MovingHandsTheFileOverAndOnlyTheLastOwnerClosesIt) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OwnedFile first(fd);
  OwnedFile second(std::move(first));
  EXPECT_EQ(first.fd, -1);
  EXPECT_EQ(second.fd, fd);
  EXPECT_TRUE(first.close());  // nothing left to close
  // The emptied owner's close must leave the descriptor alone, as second now holds it.
  EXPECT_TRUE(is_open_descriptor(fd));

  // Assigning over an owner closes what it held before.
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  OwnedFile third(other);
  third = std::move(second);
  EXPECT_FALSE(is_open_descriptor(other));
  EXPECT_EQ(second.fd, -1);
  EXPECT_EQ(third.fd, fd);
  int error_number = 0;
  EXPECT_TRUE(third.close(error_number));
  EXPECT_FALSE(is_open_descriptor(fd));
}

TEST(OwnedFileTest, DestructorClosesADescriptorOrAStreamStillOpen) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  { OwnedFile file(fd); }
  EXPECT_FALSE(is_open_descriptor(fd));

  // Declared outside the block so the number outlives the owner and can be queried after
  // destruction.
  int stream_fd = -1;
  {
    OwnedFile file(std::fopen("/dev/null", "w"));
    ASSERT_NE(file.stream, nullptr);
    stream_fd = file.fd;
    EXPECT_TRUE(is_open_descriptor(stream_fd));
  }
  EXPECT_FALSE(is_open_descriptor(stream_fd));
}

}  // namespace
