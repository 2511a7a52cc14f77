#include "vorlix/files/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace vorlix::files {
namespace {

// A pipe whose write end is handed to the code under test: the read end sees end of
// file exactly when the last write end is closed, so a test sees a close that happened
// without guessing at descriptor numbers the system may hand out again.
class PipeWatch {
 public:
  PipeWatch() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end_ = fds[0];
      write_end_ = fds[1];
    }
  }
  ~PipeWatch() {
    if (read_end_ >= 0) ::close(read_end_);
  }
  PipeWatch(const PipeWatch&) = delete;
  PipeWatch& operator=(const PipeWatch&) = delete;

  int write_end() const { return write_end_; }

  bool write_end_closed() const {
    char byte;
    ssize_t n;
    while ((n = ::read(read_end_, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 0;  // end of file; -1 with EAGAIN while a writer is still open
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

TEST(UniqueFd, ClosesWhenItsOwnerGoes) {
  PipeWatch pipe;
  {
    UniqueFd fd(pipe.write_end());
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), pipe.write_end());
    EXPECT_FALSE(pipe.write_end_closed());
  }
  EXPECT_TRUE(pipe.write_end_closed());
}

TEST(UniqueFd, MovingHandsTheDescriptorOnAndClosesItOnce) {
  PipeWatch pipe;
  UniqueFd outer;
  {
    UniqueFd first(pipe.write_end());
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.get(), -1);
    outer = std::move(second);
    EXPECT_FALSE(second);
  }
  EXPECT_FALSE(pipe.write_end_closed());
  auto& same = outer;
  outer = std::move(same);  // assigning to itself keeps it open
  EXPECT_FALSE(pipe.write_end_closed());
  EXPECT_EQ(outer.get(), pipe.write_end());
  outer = UniqueFd();
  EXPECT_TRUE(pipe.write_end_closed());
}

TEST(UniqueFd, ResetAndMoveAssignmentCloseThePreviousDescriptor) {
  PipeWatch a, b, c;
  UniqueFd fd(a.write_end());
  fd.reset(b.write_end());
  EXPECT_TRUE(a.write_end_closed());
  EXPECT_FALSE(b.write_end_closed());
  fd = UniqueFd(c.write_end());
  EXPECT_TRUE(b.write_end_closed());
  EXPECT_FALSE(c.write_end_closed());
  fd.reset();
  EXPECT_TRUE(c.write_end_closed());
  EXPECT_FALSE(fd);
}

TEST(UniqueFd, ReleaseGivesUpOwnershipWithoutClosing) {
  PipeWatch pipe;
  int raw = -1;
  {
    UniqueFd fd(pipe.write_end());
    raw = fd.release();
    EXPECT_FALSE(fd);
  }
  EXPECT_EQ(raw, pipe.write_end());
  EXPECT_FALSE(pipe.write_end_closed());
  ::close(raw);
  EXPECT_TRUE(pipe.write_end_closed());
}

TEST(UniqueFd, CloseReportsAndLeavesNothingOwned) {
  PipeWatch pipe;
  UniqueFd fd(pipe.write_end());
  EXPECT_TRUE(fd.close());
  EXPECT_TRUE(pipe.write_end_closed());
  EXPECT_FALSE(fd);
  EXPECT_TRUE(fd.close());  // nothing left to close is no failure
}

TEST(UniqueFd, AFailedOpenOwnsNothing) {
  UniqueFd fd(::open("/nonexistent/dir/file", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(UniqueFd(-7).get(), -1);
}

}  // namespace
}  // namespace vorlix::files
