// A file system of one file, `program`, for the vault's tests, that stops answering the way a
// network or user-space file system does when its server hangs: with --stall-reads no read of
// the program is ever answered, and after SIGUSR1 no look-up of a name is. It tells on stdout,
// a line each, that it is mounted ("ready") and of each read it leaves unanswered ("read"), so
// that a test can wait for them. Attributes are kept by the kernel for a day and names not at
// all: a path walk asks again every time, while an open descriptor needs nothing but its reads.
// With --stall-attributes-after-read the kernel keeps no attributes, and once a read has been
// answered no look-up of attributes is ("getattr"); with --stall-opens no open is ("open").
//
//   qel_stalling_fs --source FILE [--stall-reads | --stall-attributes-after-read | --stall-opens]
//                   MOUNTPOINT
//
// SIGTERM unmounts and ends it.
#define FUSE_USE_VERSION 34
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr fuse_ino_t PROGRAM = 2;
constexpr const char* PROGRAM_NAME = "program";
constexpr double ATTRIBUTES_KEPT = 86'400;
constexpr double NAMES_KEPT = 0;

std::string content;
bool stall_reads = false;
bool stall_attributes_after_read = false;
bool stall_opens = false;
std::atomic<bool> stall_lookups{false};
std::atomic<bool> read_answered{false};

double attributes_kept() { return stall_attributes_after_read ? 0 : ATTRIBUTES_KEPT; }

void tell(const char* line) {
  ssize_t ignored = ::write(STDOUT_FILENO, line, std::strlen(line));
  (void)ignored;
}

struct stat attributes_of(fuse_ino_t inode) {
  struct stat status {};
  status.st_ino = inode;
  status.st_uid = ::getuid();
  status.st_gid = ::getgid();
  status.st_mtim.tv_sec = status.st_ctim.tv_sec = status.st_atim.tv_sec = 1'000'000'000;
  if (inode == FUSE_ROOT_ID) {
    status.st_mode = S_IFDIR | 0755;
    status.st_nlink = 2;
  } else {
    status.st_mode = S_IFREG | 0755;
    status.st_nlink = 1;
    status.st_size = static_cast<off_t>(content.size());
  }
  return status;
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (stall_lookups) return;  // never answered
  if (parent != FUSE_ROOT_ID || std::strcmp(name, PROGRAM_NAME) != 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = PROGRAM;
  entry.attr = attributes_of(PROGRAM);
  entry.attr_timeout = attributes_kept();
  entry.entry_timeout = NAMES_KEPT;
  fuse_reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  if (inode != FUSE_ROOT_ID && inode != PROGRAM) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  if (stall_attributes_after_read && read_answered) {
    tell("getattr\n");
    return;  // never answered
  }
  auto status = attributes_of(inode);
  fuse_reply_attr(request, &status, attributes_kept());
}

void on_open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode != PROGRAM) {
    fuse_reply_err(request, EISDIR);
    return;
  }
  if ((file->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(request, EACCES);
    return;
  }
  if (stall_opens) {
    tell("open\n");
    return;  // never answered
  }
  // Reads that bypass the page cache wait in the reading thread itself, where the kernel
  // holds it until the answer comes, even past SIGKILL.
  if (stall_reads) file->direct_io = 1;
  fuse_reply_open(request, file);
}

void on_read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  if (stall_reads) {
    tell("read\n");
    return;  // never answered
  }
  auto start = static_cast<std::size_t>(offset);
  if (start >= content.size()) {
    fuse_reply_buf(request, nullptr, 0);
    return;
  }
  fuse_reply_buf(request, content.data() + start, std::min(size, content.size() - start));
  read_answered = true;
}

void on_stall_signal(int) { stall_lookups = true; }

int usage() {
  std::fputs(
      "usage: qel_stalling_fs --source FILE [--stall-reads | --stall-attributes-after-read | "
      "--stall-opens] MOUNTPOINT\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, mountpoint;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--stall-reads") {
      stall_reads = true;
    } else if (word == "--stall-attributes-after-read") {
      stall_attributes_after_read = true;
    } else if (word == "--stall-opens") {
      stall_opens = true;
    } else if (word == "--source" && i + 1 < argc) {
      source = argv[++i];
    } else if (mountpoint.empty() && !word.starts_with("--")) {
      mountpoint = word;
    } else {
      return usage();
    }
  }
  if (source.empty() || mountpoint.empty()) return usage();
  std::ifstream in(source, std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  if (!in) return usage();
  content = whole.str();

  struct sigaction action {};
  action.sa_handler = on_stall_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);

  char* arguments[] = {argv[0], nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, arguments);
  fuse_lowlevel_ops operations{};
  operations.lookup = on_lookup;
  operations.getattr = on_getattr;
  operations.open = on_open;
  operations.read = on_read;
  fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
  if (session == nullptr) return 1;
  if (fuse_set_signal_handlers(session) != 0) return 1;
  if (fuse_session_mount(session, mountpoint.c_str()) != 0) return 1;
  tell("ready\n");
  fuse_session_loop(session);
  fuse_session_unmount(session);
  // Requests left unanswered are never freed: end without the leak check.
  ::_exit(0);
}
