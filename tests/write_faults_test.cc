// Every writer of the library and every program under write faults: a full
// disk, a missing or unwritable directory, a directory at the path, a write
// cut short by a file size limit or by the process being killed there. The
// message is perror's with the path and the status is 1; the file that was
// at the path before is never lost, also when its directory takes no new
// file. A regular file is replaced whole and keeps its permissions, a
// symbolic link stays a link and its target is replaced, a descriptor of the
// process (/dev/stdout, /dev/fd/N) is written through itself, and what is
// not a regular file (a pipe) is written straight.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fileio.h"
#include "test_support.h"

namespace {

using tallow_test::entries;
using tallow_test::read_file;
using tallow_test::run_program;
using tallow_test::run_shell;
using tallow_test::RunResult;
using tallow_test::shell_quoted;
using tallow_test::TempDir;
using tallow_test::write_file;

// A small example set and a model with two support vectors, made here so
// that no reader is involved.
struct Records {
  FeaturePair list0[3] = {{1, 0.5f}, {3, 2.0f}, {0, 0.0f}};
  FeaturePair list1[2] = {{2, -1.0f}, {0, 0.0f}};
  Document docs[2] = {{0, 0, 1.0, 4.25, list0}, {1, 7, 2.5, 1.0, list1}};
  double labels[2] = {1.0, -1.0};
  Document *support_vectors[3] = {nullptr, &docs[0], &docs[1]};
  double alphas[3] = {0.0, 0.5, -0.25};
  Model model{};

  Records() {
    model.sv_count = 3;
    model.b = -0.125;
    model.support_vectors = support_vectors;
    model.alphas = alphas;
    model.highest_feature = 3;
    model.doc_count = 2;
    model.kernel.kernel_type = 0;
    model.kernel.param_d = 1;
    model.kernel.param_g = 1.0;
    std::strcpy(model.kernel.param_u, "empty");
  }
};

struct Writer {
  const char *name;
  void (*write)(const char *path);
};
void PrintTo(const Writer &w, std::ostream *os) { *os << w.name; }

Records records;

const Writer kWriters[] = {
    {"TextExamples",
     [](const char *p) { ORVL_write_documents(p, records.docs, records.labels, 2, 0); }},
    {"BinaryExamples",
     [](const char *p) { ORVL_write_documents(p, records.docs, records.labels, 2, 1); }},
    {"TextModel", [](const char *p) { ORVL_write_model(p, &records.model, 0); }},
    {"BinaryModel", [](const char *p) { ORVL_write_model(p, &records.model, 1); }},
};

// Every writer's output is longer than this, so a file size limit of this
// many bytes cuts each of them short.
constexpr rlim_t kCutAt = 40;

struct ChildResult {
  int status = -1;  // exit status, -1 when killed
  int signal = 0;   // the signal that ended it
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// Runs body in a child process (the writers end the process on failure),
// optionally with files limited to `limit` bytes; a write beyond the limit
// then fails with EFBIG, or kills the child when SIGXFSZ is not ignored.
ChildResult in_child(const std::function<void()> &body, rlim_t limit = RLIM_INFINITY,
                     bool survive_limit = true) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    if (limit != RLIM_INFINITY) {
      signal(SIGXFSZ, survive_limit ? SIG_IGN : SIG_DFL);
      struct rlimit r {
        limit, limit
      };
      setrlimit(RLIMIT_FSIZE, &r);
    }
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  ChildResult r;
  std::string e;
  std::thread err_reader([&] { e = drain(err[0]); });
  r.out = drain(out[0]);
  err_reader.join();
  r.err = e;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

std::string perror_text(const std::string &path, int err) {
  return path + ": " + std::strerror(err) + "\n";
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

ino_t inode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_text(const std::string &path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

mode_t current_umask() {
  const mode_t m = umask(0);
  umask(m);
  return m;
}

// Directory permissions do not stop root, so those cases need another user.
#define SKIP_AS_ROOT()                                                     \
  do {                                                                     \
    if (geteuid() == 0) {                                                  \
      GTEST_SKIP() << "running as root: permission bits do not stop root"; \
    }                                                                      \
  } while (0)

// Directories that take no new file while the file in them may still be
// written. Permission bits do not stop root, so a child that is root drops
// to the unprivileged user for those; an immutable directory stops root too
// but only root may make one.
bool set_immutable(const std::string &dir, bool on) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

struct LockedDirectory {
  const char *name;
  bool (*lock)(const std::string &dir);  // false when that can't be done here
  void (*unlock)(const std::string &dir);
  bool unprivileged;  // must be written to by a user other than root
  int err;
};
void PrintTo(const LockedDirectory &l, std::ostream *os) { *os << l.name; }

const LockedDirectory kLockedDirectories[] = {
    {"UnwritableDirectory", [](const std::string &d) { return chmod(d.c_str(), 0555) == 0; },
     [](const std::string &d) { chmod(d.c_str(), 0755); }, true, EACCES},
    {"ImmutableDirectory", [](const std::string &d) { return set_immutable(d, true); },
     [](const std::string &d) { set_immutable(d, false); }, false, EPERM},
};

constexpr uid_t kNobody = 65534;
constexpr int kNoUserChange = 77;  // exit status of a child that could not drop root

// In a child: runs on as the unprivileged user when it is root.
void drop_root() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    _exit(kNoUserChange);
  }
}

// The same for a program run through the shell.
std::string drop_root_command() {
  return geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

// A directory with a file that anyone may write, reachable by anyone, locked
// for the test's length.
class LockedPlace {
 public:
  explicit LockedPlace(const LockedDirectory &locked) : locked_(locked) {
    chmod(dir_.path().c_str(), 0755);
    mkdir(dir_.file("locked").c_str(), 0755);
    write_file(file(), "the good file\n");
    chmod(file().c_str(), 0666);
    inode_ = inode_of(file());
    is_locked_ = locked_.lock(dir_.file("locked"));
  }
  ~LockedPlace() {
    if (is_locked_) locked_.unlock(dir_.file("locked"));
  }
  bool is_locked() const { return is_locked_; }
  std::string file() const { return dir_.file("locked/out"); }
  // The file as it was, and nothing else in its directory.
  void expect_untouched() const {
    EXPECT_EQ(read_file(file()), "the good file\n");
    EXPECT_EQ(inode_of(file()), inode_);
    EXPECT_EQ(entries(dir_.file("locked")), std::vector<std::string>{"out"});
  }

 private:
  const LockedDirectory &locked_;
  TempDir dir_;
  ino_t inode_ = 0;
  bool is_locked_ = false;
};

// Places where no file can be written, and the error each one gives.
struct Place {
  const char *name;
  bool needs_non_root;
  // Makes the place inside dir and returns the path to write to.
  std::string (*make)(const TempDir &dir);
  int err;
};
void PrintTo(const Place &p, std::ostream *os) { *os << p.name; }

const Place kPlaces[] = {
    {"FullDisk", false, [](const TempDir &) { return std::string("/dev/full"); }, ENOSPC},
    {"MissingDirectory", false, [](const TempDir &d) { return d.file("missing/out"); }, ENOENT},
    {"Directory", false,
     [](const TempDir &d) {
       mkdir(d.file("sub").c_str(), 0755);
       return d.file("sub");
     },
     EISDIR},
    {"UnwritableDirectory", true,
     [](const TempDir &d) {
       mkdir(d.file("locked").c_str(), 0555);
       return d.file("locked/out");
     },
     EACCES},
};

// ---- the library's writers ---------------------------------------------------

class WriterPlaceTest : public ::testing::TestWithParam<std::tuple<Writer, Place>> {};

TEST_P(WriterPlaceTest, PerrorWithThePathAndStatusOne) {
  const auto &[writer, place] = GetParam();
  if (place.needs_non_root) SKIP_AS_ROOT();
  TempDir dir;
  const std::string path = place.make(dir);
  const auto before = entries(dir.path());
  const ChildResult r = in_child([&] { writer.write(path.c_str()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(path, place.err));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(entries(dir.path()), before);
  if (std::string(place.name) == "Directory") {
    EXPECT_TRUE(entries(path).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWriterEveryPlace, WriterPlaceTest,
                         ::testing::Combine(::testing::ValuesIn(kWriters),
                                            ::testing::ValuesIn(kPlaces)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

class WriterTest : public ::testing::TestWithParam<Writer> {
 protected:
  // What the writer writes to a fresh path.
  std::string reference() {
    const std::string path = scratch.file("reference");
    EXPECT_EQ(in_child([&] { GetParam().write(path.c_str()); }).status, 0);
    return read_file(path);
  }
  void write(const std::string &path) {
    const ChildResult r = in_child([&] { GetParam().write(path.c_str()); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  TempDir scratch;  // the reference output, apart from the directories looked at
  TempDir dir;
};

TEST_P(WriterTest, FailedWriteLeavesTheOldFileAsItWas) {
  const std::string path = dir.file("out");
  write_file(path, "the good file\n");
  chmod(path.c_str(), 0640);
  const ChildResult r = in_child([&] { GetParam().write(path.c_str()); }, kCutAt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(path, EFBIG));
  EXPECT_EQ(read_file(path), "the good file\n");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out"});  // no temporary left
}

TEST_P(WriterTest, FailedWriteThroughALinkLeavesItsTarget) {
  write_file(dir.file("target"), "the good file\n");
  symlink("target", dir.file("link").c_str());
  const ChildResult r = in_child([&] { GetParam().write(dir.file("link").c_str()); }, kCutAt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(dir.file("link"), EFBIG));
  EXPECT_EQ(read_file(dir.file("target")), "the good file\n");
  EXPECT_EQ(link_text(dir.file("link")), "target");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link", "target"}));
}

TEST_P(WriterTest, FailedWriteToANewPathLeavesNothingUnderTheName) {
  const std::string path = dir.file("new");
  const ChildResult r = in_child([&] { GetParam().write(path.c_str()); }, kCutAt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(path, EFBIG));
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_P(WriterTest, WriterKilledMidwayLeavesTheOldFile) {
  const std::string path = dir.file("out");
  write_file(path, "the good file\n");
  const ChildResult r = in_child([&] { GetParam().write(path.c_str()); }, kCutAt, false);
  EXPECT_EQ(r.signal, SIGXFSZ);
  EXPECT_EQ(read_file(path), "the good file\n");
  // A killed process cannot clean up: at most its hidden temporary is left.
  for (const std::string &name : entries(dir.path())) {
    if (name != "out") {
      EXPECT_EQ(name[0], '.') << name;
    }
  }
}

TEST_P(WriterTest, ReplacesARegularFileWholeKeepingItsPermissions) {
  const std::string expected = reference();
  const std::string path = dir.file("out");
  write_file(path, std::string(5000, 'x'));  // longer than the new content
  chmod(path.c_str(), 0604);
  write(path);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(mode_of(path), 0604u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out"});
}

TEST_P(WriterTest, NewFileGetsThePermissionsThatCreatingItGives) {
  const std::string expected = reference();
  write(dir.file("new"));
  EXPECT_EQ(read_file(dir.file("new")), expected);
  EXPECT_EQ(mode_of(dir.file("new")), 0666u & ~current_umask());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"new"});
}

TEST_P(WriterTest, LinksAreFollowedToTheirTargetAndStayLinks) {
  const std::string expected = reference();
  mkdir(dir.file("a").c_str(), 0755);
  mkdir(dir.file("b").c_str(), 0755);
  write_file(dir.file("b/target"), "old\n");
  chmod(dir.file("b/target").c_str(), 0600);
  symlink("../b/target", dir.file("a/link").c_str());  // relative, into another directory
  symlink("a/link", dir.file("chain").c_str());        // a link to the link

  write(dir.file("chain"));
  EXPECT_EQ(read_file(dir.file("b/target")), expected);
  EXPECT_EQ(mode_of(dir.file("b/target")), 0600u);
  EXPECT_EQ(link_text(dir.file("a/link")), "../b/target");
  EXPECT_EQ(link_text(dir.file("chain")), "a/link");
  EXPECT_EQ(entries(dir.file("a")), std::vector<std::string>{"link"});
  EXPECT_EQ(entries(dir.file("b")), std::vector<std::string>{"target"});
}

TEST_P(WriterTest, DanglingLinkGetsItsTargetMade) {
  const std::string expected = reference();
  symlink("made", dir.file("link").c_str());
  write(dir.file("link"));
  EXPECT_TRUE(is_link(dir.file("link")));
  EXPECT_EQ(read_file(dir.file("made")), expected);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link", "made"}));
}

TEST_P(WriterTest, WhatIsNotARegularFileIsWrittenStraight) {
  const std::string expected = reference();
  // A named pipe, read as it is written.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string from_fifo;
  std::thread reader([&] { from_fifo = read_file(fifo); });
  write(fifo);
  reader.join();
  EXPECT_EQ(from_fifo, expected);

  // Standard output, a pipe here.
  ChildResult r = in_child([&] { GetParam().write("/dev/stdout"); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  // Standard output redirected to a regular file: that open file is written,
  // not replaced by a new one.
  const std::string redirected = dir.file("redirected");
  write_file(redirected, "");
  const ino_t inode = inode_of(redirected);
  r = in_child([&] {
    const int fd = open(redirected.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 1);
    close(fd);
    GetParam().write("/dev/stdout");
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(redirected), expected);
  EXPECT_EQ(inode_of(redirected), inode);

  write("/dev/null");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo", "redirected"}));
}

TEST_P(WriterTest, ReadOnlyFileIsNotReplaced) {
  SKIP_AS_ROOT();
  const std::string path = dir.file("out");
  write_file(path, "read only\n");
  chmod(path.c_str(), 0444);
  const ChildResult r = in_child([&] { GetParam().write(path.c_str()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(path, EACCES));
  EXPECT_EQ(read_file(path), "read only\n");
}

// The process's own descriptors as output paths, with what is behind them.
enum class Behind { AppendingFile, FileAtAnOffset, Pipe };
struct DescriptorPath {
  const char *path;
  int fd;
  Behind behind;
};

const DescriptorPath kDescriptorPaths[] = {
    {"/dev/stdout", 1, Behind::AppendingFile},      {"/dev/fd/7", 7, Behind::AppendingFile},
    {"/proc/self/fd/7", 7, Behind::FileAtAnOffset}, {"/dev/fd/9", 9, Behind::Pipe},
    {"/proc/self/fd/1", 1, Behind::Pipe},
};

TEST_P(WriterTest, OwnDescriptorsAreWrittenThroughThemselves) {
  const std::string expected = reference();
  const std::string file = dir.file("behind");
  for (const DescriptorPath &c : kDescriptorPaths) {
    SCOPED_TRACE(c.path);
    write_file(file, "0123456789");
    const ino_t inode = inode_of(file);
    const ChildResult r = in_child([&] {
      if (c.behind == Behind::Pipe) {
        if (c.fd != 1) dup2(1, c.fd);
      } else {
        const int fd =
            open(file.c_str(), c.behind == Behind::AppendingFile ? O_WRONLY | O_APPEND : O_WRONLY);
        lseek(fd, 4, SEEK_SET);  // where an appending file does not write
        dup2(fd, c.fd);
        close(fd);
      }
      // Printed before, still in the buffer: it comes first.
      if (c.fd == 1) std::printf("before\n");
      GetParam().write(c.path);
      // The descriptor is still open, just past what was written.
      if (::write(c.fd, "after\n", 6) != 6) _exit(3);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string written = (c.fd == 1 ? "before\n" : "") + expected + "after\n";
    switch (c.behind) {
      case Behind::AppendingFile:
        EXPECT_EQ(read_file(file), "0123456789" + written);
        break;
      case Behind::FileAtAnOffset:
        EXPECT_EQ(read_file(file), "0123" + written);
        break;
      case Behind::Pipe:
        EXPECT_EQ(r.out, written);
        EXPECT_EQ(read_file(file), "0123456789");
        break;
    }
    EXPECT_EQ(inode_of(file), inode);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"behind"});
  }
}

TEST_P(WriterTest, ReadOnlyDescriptorIsNotReopened) {
  const std::string file = dir.file("behind");
  write_file(file, "read here\n");
  const ChildResult r = in_child([&] {
    const int fd = open(file.c_str(), O_RDONLY);
    dup2(fd, 7);
    close(fd);
    GetParam().write("/dev/fd/7");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text("/dev/fd/7", EBADF));
  EXPECT_EQ(read_file(file), "read here\n");
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, WriterTest, ::testing::ValuesIn(kWriters),
                         [](const auto &info) { return std::string(info.param.name); });

class WriterLockedTest : public ::testing::TestWithParam<std::tuple<Writer, LockedDirectory>> {};

TEST_P(WriterLockedTest, FileIsNotWrittenInPlace) {
  const auto &[writer, locked] = GetParam();
  LockedPlace place(locked);
  if (!place.is_locked()) GTEST_SKIP() << "cannot lock a directory here";
  const ChildResult r = in_child([&] {
    if (locked.unprivileged) drop_root();
    writer.write(place.file().c_str());
  });
  if (r.status == kNoUserChange) GTEST_SKIP() << "cannot run as another user";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(place.file(), locked.err));
  place.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(EveryWriterEveryLock, WriterLockedTest,
                         ::testing::Combine(::testing::ValuesIn(kWriters),
                                            ::testing::ValuesIn(kLockedDirectories)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---- the programs -------------------------------------------------------------

constexpr const char *kExamples = "+1 1:0.5 3:2\n-1 qid:7 cost:2.5 2:-1\n+1 1:1 2:0.25 3:1\n";

struct Program {
  const char *name;
  const char *program;
  // The arguments, with the example file, a model file and the output path.
  std::vector<std::string> (*args)(const std::string &examples, const std::string &model,
                                   const std::string &out);
};
void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

const Program kPrograms[] = {
    {"FitModel", "tallow_fit",
     [](const std::string &e, const std::string &, const std::string &o) {
       return std::vector<std::string>{e, o, "3"};
     }},
    {"ConvertExamplesToText", "tallow_convert",
     [](const std::string &e, const std::string &, const std::string &o) {
       return std::vector<std::string>{"--to", "text", e, o};
     }},
    {"ConvertExamplesToBinary", "tallow_convert",
     [](const std::string &e, const std::string &, const std::string &o) {
       return std::vector<std::string>{"--to", "binary", e, o};
     }},
    {"ConvertModelToText", "tallow_convert",
     [](const std::string &, const std::string &m, const std::string &o) {
       return std::vector<std::string>{"--to", "text", m, o};
     }},
    {"ConvertModelToBinary", "tallow_convert",
     [](const std::string &, const std::string &m, const std::string &o) {
       return std::vector<std::string>{"--to", "binary", m, o};
     }},
    {"ApplyPredictions", "tallow_apply",
     [](const std::string &e, const std::string &m, const std::string &o) {
       return std::vector<std::string>{"--predictions", o, e, m};
     }},
};

class ProgramPlaceTest : public ::testing::TestWithParam<std::tuple<Program, Place>> {};

TEST_P(ProgramPlaceTest, PerrorWithThePathAndStatusOne) {
  const auto &[program, place] = GetParam();
  if (place.needs_non_root) SKIP_AS_ROOT();
  TempDir inputs, dir;
  write_file(inputs.file("train.dat"), kExamples);
  ASSERT_EQ(
      run_program("tallow_fit", {inputs.file("train.dat"), inputs.file("rule.mod"), "3"}).status,
      0);
  const std::string path = place.make(dir);
  const auto before = entries(dir.path());
  const RunResult r = run_program(
      program.program, program.args(inputs.file("train.dat"), inputs.file("rule.mod"), path));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(path, place.err));
  EXPECT_EQ(entries(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(EveryProgramEveryPlace, ProgramPlaceTest,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::ValuesIn(kPlaces)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST(TrainerModelFile, FailedWriteLeavesTheOldModel) {
  TempDir dir;
  write_file(dir.file("rule.mod"), "the good model\n");
  // Files of at most 1 block of 1024 bytes; the model is longer than that
  // only once its weights are written, so the cut falls inside the file.
  std::string examples;
  for (int i = 1; i <= 200; ++i) examples += (i % 2 ? "+1 " : "-1 ") + std::to_string(i) + ":1\n";
  write_file(dir.file("train.dat"), examples);
  const RunResult r = run_shell(
      "ulimit -f 1; trap '' XFSZ; exec " + shell_quoted(tallow_test::program_path("tallow_fit")) +
      " " + shell_quoted(dir.file("train.dat")) + " " + shell_quoted(dir.file("rule.mod")) + " 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(dir.file("rule.mod"), EFBIG));
  EXPECT_EQ(read_file(dir.file("rule.mod")), "the good model\n");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"rule.mod", "train.dat"}));
}

TEST(TrainerModelFile, WrittenToAPipeThroughStandardOutput) {
  TempDir dir;
  write_file(dir.file("train.dat"), kExamples);
  ASSERT_EQ(run_program("tallow_fit", {dir.file("train.dat"), dir.file("rule.mod"), "3"}).status,
            0);
  const RunResult r =
      run_shell(shell_quoted(tallow_test::program_path("tallow_fit")) + " " +
                shell_quoted(dir.file("train.dat")) + " /dev/stdout 3 | tail -n +4");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, read_file(dir.file("rule.mod")));
}

class ProgramLockedTest : public ::testing::TestWithParam<std::tuple<Program, LockedDirectory>> {};

TEST_P(ProgramLockedTest, FileIsNotWrittenInPlace) {
  const auto &[program, locked] = GetParam();
  TempDir inputs;
  chmod(inputs.path().c_str(), 0755);
  write_file(inputs.file("train.dat"), kExamples);
  ASSERT_EQ(
      run_program("tallow_fit", {inputs.file("train.dat"), inputs.file("rule.mod"), "3"}).status,
      0);
  LockedPlace place(locked);
  if (!place.is_locked()) GTEST_SKIP() << "cannot lock a directory here";
  std::string command = locked.unprivileged ? drop_root_command() : "";
  command += shell_quoted(tallow_test::program_path(program.program));
  for (const std::string &arg :
       program.args(inputs.file("train.dat"), inputs.file("rule.mod"), place.file())) {
    command += ' ';
    command += shell_quoted(arg);
  }
  const RunResult r = run_shell(command + " > /dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(place.file(), locked.err));
  place.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(EveryProgramEveryLock, ProgramLockedTest,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::ValuesIn(kLockedDirectories)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Output paths that stand for a descriptor the shell opened: the log that
// standard output appends to, a process substitution's pipe.
TEST(ProgramDescriptorPaths, WrittenThroughTheOpenDescriptor) {
  TempDir dir;
  write_file(dir.file("train.dat"), kExamples);
  const std::string fit = shell_quoted(tallow_test::program_path("tallow_fit"));
  const std::string apply = shell_quoted(tallow_test::program_path("tallow_apply"));
  const std::string train = shell_quoted(dir.file("train.dat"));
  const RunResult reference =
      run_program("tallow_fit", {dir.file("train.dat"), dir.file("rule.mod"), "3"});
  ASSERT_EQ(reference.status, 0);
  const std::string model = read_file(dir.file("rule.mod"));
  const RunResult summary = run_program(
      "tallow_apply",
      {"--predictions", dir.file("pred.txt"), dir.file("train.dat"), dir.file("rule.mod")});
  ASSERT_EQ(summary.status, 0);
  const std::string predictions = read_file(dir.file("pred.txt"));

  const std::string log = shell_quoted(dir.file("log"));
  struct Case {
    std::string command;
    std::string expected;  // in dir/log, or on standard output when no log is written
  };
  const Case cases[] = {
      {fit + " " + train + " /dev/stdout 3 >> " + log, "earlier\n" + reference.out + model},
      {fit + " " + train + " /dev/fd/3 3 3>> " + log + " > /dev/null", "earlier\n" + model},
      {fit + " " + train + " >(cat) 3 > /dev/null", model},
      {apply + " --predictions /dev/stdout " + train + " " + shell_quoted(dir.file("rule.mod")) +
           " > " + log,
       predictions + summary.out},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    write_file(dir.file("log"), "earlier\n");
    const RunResult r = run_shell(c.command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(c.command.find(log) != std::string::npos ? read_file(dir.file("log")) : r.out,
              c.expected);
  }
}

// The trainer's report is its output too: when it is lost the run fails
// before the model is written, and the model that was there stays.
TEST(TrainerStandardOutput, LostReportFailsTheRunAndKeepsTheModel) {
  TempDir dir;
  write_file(dir.file("train.dat"), kExamples);
  const struct {
    const char *redirection;
    int err;
  } cases[] = {{"> /dev/full", ENOSPC}, {">&-", EBADF}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.redirection);
    write_file(dir.file("rule.mod"), "the good model\n");
    const RunResult r = run_shell(shell_quoted(tallow_test::program_path("tallow_fit")) + " " +
                                  shell_quoted(dir.file("train.dat")) + " " +
                                  shell_quoted(dir.file("rule.mod")) + " 3 " + c.redirection);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, perror_text("standard output", c.err));
    EXPECT_EQ(read_file(dir.file("rule.mod")), "the good model\n");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"rule.mod", "train.dat"}));
  }
}

// A program started as a shell starts it: SIGPIPE and SIGXFSZ at their
// default actions (this test process ignores SIGPIPE for its own pipes),
// and `before` run in the child first.
RunResult run_as_from_a_shell(const std::string &program, const std::vector<std::string> &args,
                              const std::function<void()> &before) {
  std::vector<std::string> argv{tallow_test::program_path(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return tallow_test::capture([&] {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    before();
    std::vector<char *> pointers;
    for (std::string &a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    _exit(127);
  });
}

// 500 examples: every output of them is longer than one block of 1024 bytes.
std::string examples_longer_than_a_block() {
  std::string examples;
  for (int i = 1; i <= 500; ++i) examples += (i % 2 ? "+1 " : "-1 ") + std::to_string(i) + ":1\n";
  return examples;
}

class ProgramTest : public ::testing::TestWithParam<Program> {};

// A file size limit (ulimit -f) cuts the output short: the write fails with
// "File too large" as any failed write does, rather than SIGXFSZ ending the
// program without a word and with its temporary left behind.
TEST_P(ProgramTest, FileSizeLimitIsAFailedWrite) {
  const Program &program = GetParam();
  TempDir inputs, dir;
  write_file(inputs.file("train.dat"), examples_longer_than_a_block());
  ASSERT_EQ(
      run_program("tallow_fit", {inputs.file("train.dat"), inputs.file("rule.mod"), "1"}).status,
      0);
  const std::string path = dir.file("out");
  write_file(path, "the good file\n");
  const RunResult r = run_as_from_a_shell(
      program.program, program.args(inputs.file("train.dat"), inputs.file("rule.mod"), path), [] {
        const struct rlimit one_block { 1024, 1024 };
        setrlimit(RLIMIT_FSIZE, &one_block);
      });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, perror_text(path, EFBIG));
  EXPECT_EQ(read_file(path), "the good file\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out"});
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ProgramTest, ::testing::ValuesIn(kPrograms),
                         [](const auto &info) { return std::string(info.param.name); });

// Standard output a pipe whose reader has gone: the write fails with
// "Broken pipe" and the run with status 1, as for any lost output, rather
// than SIGPIPE ending it without a word. The trainer then leaves the model
// that was there, as it does for any lost report.
TEST(ProgramStandardOutput, ReaderGoneIsAFailedWrite) {
  TempDir dir;
  write_file(dir.file("train.dat"), examples_longer_than_a_block());
  ASSERT_EQ(run_program("tallow_fit", {dir.file("train.dat"), dir.file("rule.mod"), "1"}).status,
            0);
  const std::string model = read_file(dir.file("rule.mod"));
  const struct {
    const char *program;
    std::vector<std::string> args;
  } cases[] = {
      {"tallow_fit", {dir.file("train.dat"), dir.file("rule.mod"), "1"}},
      {"tallow_apply", {dir.file("train.dat"), dir.file("rule.mod")}},
      {"tallow_apply", {"--predictions", "-", dir.file("train.dat"), dir.file("rule.mod")}},
      {"tallow_convert", {"--to", "binary", dir.file("train.dat"), "-"}},
      {"tallow_convert", {"--to", "text", dir.file("rule.mod"), "-"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    const RunResult r = run_as_from_a_shell(c.program, c.args, [] {
      int gone[2];
      if (pipe(gone) != 0) _exit(98);
      close(gone[0]);
      dup2(gone[1], 1);
      close(gone[1]);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, perror_text("standard output", EPIPE));
    EXPECT_EQ(read_file(dir.file("rule.mod")), model);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"rule.mod", "train.dat"}));
  }
}

}  // namespace
