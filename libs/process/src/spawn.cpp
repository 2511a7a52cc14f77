// Starting a child: everything the child needs is prepared before fork(), because
// between fork() and exec() only async-signal-safe calls are allowed.

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/files/unique_fd.h"
#include "vorlix/process/command.h"

namespace vorlix::process {

namespace {

// Owns a descriptor in the parent until it is handed over or closed.
using Fd = files::UniqueFd;

// One standard stream: the descriptor the child gets (none: inherit) and the end the
// parent keeps (piped only).
struct Stream {
  Fd child;
  Fd parent;
};

Result<Stream> open_stream(Stdio how, bool child_reads) {
  Stream s;
  switch (how) {
    case Stdio::inherit:
      break;
    case Stdio::null: {
      int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return std::unexpected(os_error(errno));
      s.child = Fd(fd);
      break;
    }
    case Stdio::piped: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
      s.child = Fd(child_reads ? fds[0] : fds[1]);
      s.parent = Fd(child_reads ? fds[1] : fds[0]);
      break;
    }
  }
  return s;
}

// A file the child writes to, appending (created 0644 when missing).
Result<Stream> open_append(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  Stream s;
  s.child = Fd(fd);
  return s;
}

// Strings and the pointer arrays over them, as execvp() takes them.
struct CStrings {
  std::vector<std::string> strings;
  std::vector<char*> pointers;

  char** finish() {
    pointers.clear();
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

// The child's environment: the parent's (unless cleared) with the changes on top.
void build_env(bool clear, const std::map<std::string, std::optional<std::string>>& changes, CStrings& out) {
  std::map<std::string, std::string> vars;
  if (!clear) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [key, value] : changes) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  for (auto& [key, value] : vars) out.strings.push_back(key + "=" + value);
}

struct ChildPlan {
  const char* file = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;  // null: keep the parent's environment
  const char* cwd = nullptr;
  bool new_group = false;
  int death_signal = 0;  // 0: the child outlives this process
  pid_t parent = 0;      // this process, as the child sees it before it runs the program
  int stdio[3] = {-1, -1, -1};  // -1: inherit
  int report_fd = -1;
  int max_fd = 0;  // descriptors below this are marked close-on-exec when no range call works
};

[[noreturn]] void report_and_exit(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child; only async-signal-safe calls from here on.
[[noreturn]] void exec_child(ChildPlan& plan) {
  // The parent may block signals or ignore SIGPIPE; the program we start expects neither.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);

  if (plan.new_group && ::setpgid(0, 0) != 0) report_and_exit(plan.report_fd, errno);

  // Asked for before the parent can be seen to be alive: a parent that ended in between
  // gave the child to another process, and the child then ends instead of running.
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) report_and_exit(plan.report_fd, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }

  // A source descriptor may itself be 0, 1 or 2 (when the parent had one closed);
  // move such sources above 2 first so no dup2 overwrites a source still to be used,
  // and dup2 never meets fd == target (which would keep close-on-exec set).
  for (int& fd : plan.stdio) {
    if (fd >= 0 && fd <= 2) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) report_and_exit(plan.report_fd, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    int fd = plan.stdio[target];
    if (fd >= 0 && ::dup2(fd, target) < 0) report_and_exit(plan.report_fd, errno);
  }

  // Nothing of the parent's but the three standard streams reaches the program: a
  // descriptor opened without close-on-exec (a listening socket, a connection, a lock)
  // would otherwise stay open in it for the program's whole life.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  if (plan.cwd && ::chdir(plan.cwd) != 0) report_and_exit(plan.report_fd, errno);
  // execvp searches the PATH of `environ`, so setting it first makes a bare name
  // resolve on the child's PATH, not the parent's.
  if (plan.envp) environ = plan.envp;
  ::execvp(plan.file, plan.argv);
  report_and_exit(plan.report_fd, errno);
}

}  // namespace

Result<Child> Command::spawn() const {
  auto in = open_stream(stdin_mode_, true);
  if (!in) return std::unexpected(in.error());
  auto out = stdout_file_ ? open_append(*stdout_file_) : open_stream(stdout_mode_, false);
  if (!out) return std::unexpected(out.error());
  auto err = stderr_file_ ? open_append(*stderr_file_) : open_stream(stderr_mode_, false);
  if (!err) return std::unexpected(err.error());

  // The child writes its errno here when it cannot start the program; a successful
  // exec closes it (close-on-exec), which the parent reads as end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd report_read(report[0]), report_write(report[1]);

  CStrings argv;
  argv.strings.push_back(program_.string());
  argv.strings.insert(argv.strings.end(), args_.begin(), args_.end());
  CStrings envp;
  const bool own_env = env_clear_ || !env_changes_.empty();
  if (own_env) build_env(env_clear_, env_changes_, envp);

  ChildPlan plan;
  plan.file = program_.c_str();
  plan.argv = argv.finish();
  plan.envp = own_env ? envp.finish() : nullptr;
  plan.cwd = cwd_ ? cwd_->c_str() : nullptr;
  plan.new_group = new_group_;
  plan.death_signal = parent_death_signal_;
  plan.parent = ::getpid();
  plan.stdio[0] = in->child.get();
  plan.stdio[1] = out->child.get();
  plan.stdio[2] = err->child.get();
  plan.report_fd = report_write.get();
  // Where the child's fallback stops when the system cannot mark a whole range at once.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error(errno));
  if (pid == 0) exec_child(plan);

  report_write.reset();
  in->child.reset();
  out->child.reset();
  err->child.reset();

  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n != 0) {
    // The child never ran the program; reap it so no zombie is left behind.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO));
  }
  return Child(pid, in->parent.release(), out->parent.release(), err->parent.release());
}

}  // namespace vorlix::process
