// The hostile tree every escape is tried in, and the two witnesses of what was touched outside it:
// inotify on the outside folders (opens, reads, writes, creations) and, in a rerun under strace,
// the record of every file system call (which also shows a stat or a lookup, which inotify
// cannot see).
#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace escape_test {

namespace fs = std::filesystem;

inline const std::string kInside = "inside\n";
inline const std::string kOutside = "OUTSIDE CONTENT, longer than the inside file\n";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every access to the watched folders (and the files directly in them) from the moment it is made.
struct OutsideWatch {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  explicit OutsideWatch(const std::vector<std::string>& folders) {
    for (const auto& f : folders)
      ::inotify_add_watch(fd, f.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                             IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                             IN_CLOSE_WRITE);
  }
  OutsideWatch(const OutsideWatch&) = delete;
  OutsideWatch& operator=(const OutsideWatch&) = delete;
  ~OutsideWatch() { ::close(fd); }
  // The events so far, each as "name mask".
  std::vector<std::string> drain() const {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        out.push_back(std::string(e->len ? e->name : ".") + " " + std::to_string(e->mask));
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
};

// Under the system-call record, these calls frame each attempt: what lies between a begin and an
// end mark was done by the system under test, never by the test's own set-up.
constexpr const char* kBegin = "/vorlanthe-escape-begin";
constexpr const char* kEnd = "/vorlanthe-escape-end";
inline bool traced() { return std::getenv("VORLANTHE_ESCAPE_TRACED") != nullptr; }
inline void mark(const char* where) {
  if (traced()) (void)::access(where, F_OK);
}

// The test binary by its real path (a child of strace would read /proc/self/exe as strace).
inline std::string self_binary() { return fs::read_symlink("/proc/self/exe").string(); }

// The file system calls that act on a file or look one up; a readlink only reads a link's text,
// which is how a path is found to lead outside, and is left out.
inline const char* kTracedCalls =
    "access,faccessat,faccessat2,stat,lstat,newfstatat,statx,statfs,open,openat,openat2,creat,truncate,"
    "mkdir,mkdirat,rmdir,unlink,unlinkat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,chmod,"
    "fchmodat,chown,lchown,fchownat,utimensat,execve,execveat,getxattr,lgetxattr,setxattr,lsetxattr,"
    "listxattr,llistxattr,inotify_add_watch,name_to_handle_at,mknod,mknodat";

// Reruns this binary's `filter` under strace -f (descriptors shown with their paths) and answers
// the calls between a `begin` and an `end` mark that name any of `outside_marks` (at most five),
// or the failure to run. Calls of a thread that announced itself with `own` (a test's own helper,
// such as the one that swaps links) are left out.
struct TraceOutcome {
  bool ran = false;
  std::string failure;
  int attempts = 0;
  std::vector<std::string> outside;
};
struct TraceMarks {
  std::string begin = kBegin, end = kEnd, own = "/vorlanthe-escape-own";
};
// A call that follows a final link and names one of `outside_links` looks up what lies outside.
inline bool follows_final_link(const std::string& line) {
  return line.find("NOFOLLOW") == std::string::npos && line.find("lstat(") == std::string::npos &&
         line.find("RESOLVE_NO_SYMLINKS") == std::string::npos && line.find("unlink") == std::string::npos &&
         line.find("rename") == std::string::npos && line.find("symlink") == std::string::npos;
}
inline TraceOutcome trace_rerun(const std::string& filter, const std::vector<std::string>& outside_marks,
                                const std::string& scratch, const std::string& env, const TraceMarks& marks = {},
                                const std::vector<std::string>& outside_links = {}) {
  TraceOutcome outcome;
  const std::string record = scratch + "/calls.txt";
  // LeakSanitizer cannot run under ptrace, so the traced run leaves leak checks to the plain one.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 " + env + " /usr/bin/strace -f -qq -y -e trace=" +
                              kTracedCalls + " -o " + record + " " + self_binary() + " --gtest_filter='" + filter +
                              "' > " + scratch + "/out.txt 2>&1";
  if (std::system(command.c_str()) != 0) {
    outcome.failure = slurp(scratch + "/out.txt");
    return outcome;
  }
  outcome.ran = true;
  std::ifstream in(record);
  std::string line;
  std::vector<std::string> own;
  bool framed = false;
  while (std::getline(in, line)) {
    const std::string tid = line.substr(0, line.find(' '));
    if (line.find(marks.own) != std::string::npos) own.push_back(tid);
    if (line.find(marks.begin) != std::string::npos) {
      framed = true;
      ++outcome.attempts;
      continue;
    }
    if (line.find(marks.end) != std::string::npos) framed = false;
    if (!framed || std::find(own.begin(), own.end(), tid) != own.end()) continue;
    bool named = false;
    for (const auto& m : outside_marks) named = named || line.find(m) != std::string::npos;
    for (const auto& l : outside_links) named = named || (line.find(l) != std::string::npos && follows_final_link(line));
    if (named && outcome.outside.size() < 5) outcome.outside.push_back(line);
  }
  return outcome;
}

}  // namespace escape_test
