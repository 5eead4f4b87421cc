/*
 * Gives tests scratch directories, whole-file reads and writes, child processes whose output is
 * collected, and byte strings in the layout of the library's binary files. run_program() and
 * run_shell() both go through run_argv(), which forks and execs, while capture() forks and calls a
 * function in the child. Either way the parent empties both output pipes at the same time and only
 * then reaps the child. TempDir objects share the map of live directories with an exit handler,
 * which the first of them registers.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tallow_test {

namespace {

// The directories alive, with the process that made each. A death test's
// child ends with exit() inside the test, past every destructor, so what it
// made itself is removed at exit instead; a forked child leaves its parent's
// alone. Never destroyed, so that it outlives every TempDir.
std::map<std::string, pid_t> &live_dirs() {
  static auto *dirs = new std::map<std::string, pid_t>;
  return *dirs;
}

void remove_live_dirs() {
  std::error_code ec;
  for (const auto &[dir, maker] : live_dirs()) {
    if (maker == getpid()) std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp() overwrites the six X's in place, so templ holds the real name only after the call.
  std::string templ = (std::filesystem::temp_directory_path() / "tallow_test_XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  static const bool registered = std::atexit(remove_live_dirs) == 0;
  (void)registered;
  live_dirs()[path_] = getpid();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  live_dirs().erase(path_);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

std::string read_file(const std::string &path) {
  // A file that can't be opened gives an empty string, the same as an empty file, so a test that
  // needs the difference has to check for it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string program_path(const std::string &program) {
  return std::string(TALLOW_BIN_DIR) + "/" + program;
}

namespace {

// Reads to the end of the pipe and closes fd. The end comes only when no process holds the write
// end, so callers close their own copy first.
std::string drain(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

RunResult run_argv(const std::vector<std::string> &argv, const std::string &input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // After dup2() the child needs only 0, 1 and 2. If it kept in_pipe[1], its standard input
    // would never end.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv() fails. _exit() skips the exit handlers and the stdio buffers
    // copied from the parent.
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Input, standard output and standard error each get a thread of their own. Done in turn, the
  // child could block on a full pipe while the parent waits on another.
  std::thread feeder([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(in_pipe[1]);
  });
  RunResult r;
  std::string err;
  std::thread err_reader([&] { err = drain(err_pipe[0]); });
  r.out = drain(out_pipe[0]);
  err_reader.join();
  feeder.join();
  r.err = err;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::string &input) {
  std::vector<std::string> argv{program_path(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, input);
}

RunResult capture(const std::function<void()> &f) {
  // Text still buffered here would be copied by fork() and flushed by the child too, landing in
  // the captured output.
  std::fflush(stdout);
  std::fflush(stderr);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], err[0], out[1], err[1]}) close(fd);
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  RunResult r;
  std::thread t([&] { r.err = drain(err[0]); });
  r.out = drain(out[0]);
  t.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

RunResult capture_with_address_space(uint64_t bytes, const std::function<void()> &f) {
  return capture([&] {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(99);
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(99);
    f();
  });
}

PipeFeed::PipeFeed(std::string bytes, std::size_t piece) {
  std::signal(SIGPIPE, SIG_IGN);  // the reader may stop early
  if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  // The thread owns the bytes, as the constructor's parameter is gone once it returns.
  writer_ = std::thread([this, bytes = std::move(bytes), piece] {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      if (write(fds_[1], bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    close(fds_[1]);
  });
}

PipeFeed::~PipeFeed() {
  close(fds_[0]);  // a reader that stopped early ends the writer
  writer_.join();
}

// The pair counts include each list's terminator. Two examples with lists of 3 and 1 entries take
// 4 + 8 + 16 + 8 + 16 + 32 = 84 bytes behind the header.
std::string encode(const std::vector<Example> &set, const std::string &header) {
  std::string s = header + i32(static_cast<int32_t>(set.size()));
  for (const auto &e : set) s += i32(static_cast<int32_t>(e.list.size()));
  for (const auto &e : set) s += f64(e.label);
  for (const auto &e : set) s += i32(e.qid);
  for (const auto &e : set) s += f64(e.cost);
  for (const auto &e : set) {
    for (const auto &p : e.list) s += i32(p.feature) + f32(p.value);
  }
  return s;
}

std::string binary_model_body(int32_t kernel_type) {
  std::string kernel = i32(kernel_type) + i32(3) + f64(0.5) + f64(0.25) + f64(-1.0);
  // The text field is padded with NULs to 50 bytes and two more follow, so the kernel part comes
  // to 4 + 4 + 24 + 52 = 84 bytes.
  std::string u = "lin";
  u.resize(50, '\0');
  kernel += u + std::string(2, '\0');
  return kernel + i32(9) + i32(4) + i32(2) + f64(-0.75) + f64(0.0) + f64(2.0) + i32(3) + f64(5.0) +
         i32(1) + f32(1.0f) + i32(9) + f32(2.0f) + i32(0) + f32(0.0f);
}

std::string regex_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".[]{}()\\*+?|^$", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

RunResult run_shell(const std::string &command) {
  return run_argv({"/bin/bash", "-c", command}, "");
}

}  // namespace tallow_test
