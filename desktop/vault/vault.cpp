/*
 * Keeps named secrets in one sealed file, with an audit record for each opening, change and
 * disclosure. Opening takes the lock, obtains the key, unseals the file into `contents_`, then
 * records and saves that opening. Later changes go through `update`, which edits a copy, has
 * `save` write it and only then makes it current. `release` records a disclosure before returning
 * values, and `launched` follows once a session exists. The folder fault noted by `open_default`
 * is process-wide state under its own mutex, readable when no Vault exists.
 */
#include "desktop/vault/vault.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "desktop/storage/private_file.h"
#include "desktop/storage/system_error.h"
#include "desktop/vault/private_folder.h"
#include "desktop/vault/sealed.h"
#include "protocol/not_dumpable.h"

namespace qel::desktop::vault {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* AUTHORITY = "local desktop owner";
constexpr const char* LIMITATION =
    "Environment injection reveals plaintext to the child process. Audit records disclosure, "
    "not every later use. Local owner or malware with equivalent access can defeat local "
    "controls.";

// Appends one record; `details` is built as a byte-ordered object.
Status append_event(Contents& contents, const char* action, const json& details) {
  // With 9,999 records one more fits; with 10,000 the append fails. Callers append before touching
  // the secrets, so a refused record also stops the change it describes.
  if (contents.audit.size() >= AUDIT_LIMIT) {
    return fail("audit capacity reached; export before continuing");
  }
  std::time_t now = std::time(nullptr);
  if (now < 0) return fail("clock before the Unix epoch");
  ordered_json record;
  record["action"] = action;
  record["at"] = static_cast<std::uint64_t>(now);
  // `json` sorts its keys while `ordered_json` keeps insertion order, so passing through the
  // dumped text fixes the details in sorted order.
  record["details"] = ordered_json::parse(details.dump());
  record["sequence"] = static_cast<std::uint64_t>(contents.audit.size() + 1);
  contents.audit.push_back(std::move(record));
  return {};
}

constexpr const char* UNSAFE_DIRECTORY = "unsafe vault directory";

std::filesystem::path sibling(const std::filesystem::path& vault_file, const std::string& name) {
  return vault_file.parent_path() / name;
}

// Set by the opening at start-up, read by the route afterwards.
struct UnsafeDefault {
  std::mutex mutex;
  std::optional<UnsafeFolder> folder;
};

UnsafeDefault& unsafe_default() {
  static UnsafeDefault shared;
  return shared;
}

void remember_unsafe(std::filesystem::path folder, bool of_key) {
  auto& shared = unsafe_default();
  std::lock_guard lock(shared.mutex);
  shared.folder = UnsafeFolder{std::move(folder), of_key};
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // The lock held so far is dropped first, or its descriptor would leak. Leaving -1 in `other`
    // keeps its destructor from closing the descriptor taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LockFile> lock_vault(const std::filesystem::path& vault_file) {
  auto path = vault_file;
  // `vault.bin` gives `vault.lock`. The lock needs its own file because `save` replaces vault.bin
  // by rename: a lock on that would stay with the replaced file while another process locked the
  // new one.
  path.replace_extension("lock");
  // Close-on-exec: a keeper started by a launch must not carry the lock past the service.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error_text(errno));
  LockFile lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("vault is open in another QEL process");
    return fail(system_error_text(errno));
  }
  return lock;
}

Released::~Released() {
  for (auto& [name, value] : values) wipe(value);
}

bool valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > NAME_LIMIT) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<UnsafeFolder> unsafe_default_folder() {
  auto& shared = unsafe_default();
  std::lock_guard lock(shared.mutex);
  return shared.folder;
}

Result<Vault> Vault::open_default() {
  QEL_TRY(protocol::close_proc_entries());
  auto store = key_store_from_environment();
  if (!store) return store.error();
  auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!data) return data.error();
  const auto folder = *data / "qel-terminal" / "vault";
  auto vault = open_in(folder, **store);
  // The two folder faults are recognised by their message text, so these sentences must stay
  // distinct from those of other failures.
  if (!vault && vault.message() == UNSAFE_DIRECTORY) remember_unsafe(folder, false);
  if (!vault && vault.message() == UNSAFE_KEY_FOLDER) {
    if (auto key_folder = key_file_folder()) remember_unsafe(*key_folder, true);
  }
  return vault;
}

Result<Vault> Vault::open_in(const std::filesystem::path& folder, KeyStore& store) {
  QEL_TRY(prepare_private_folder(folder, UNSAFE_DIRECTORY));
  const auto vault_file = folder / "vault.bin";
  // The lock comes before the key store, so two first openings cannot each make a key.
  auto lock = lock_vault(vault_file);
  if (!lock) return lock.error();
  auto found = store.read();
  if (!found) return found.error();
  if (!*found) {
    struct stat status {};
    // lstat does not follow links, so even a dangling link counts as present. Only ENOENT proves
    // the file absent; a permission error also ends here instead of leading to a new key.
    if (::lstat(vault_file.c_str(), &status) == 0 || errno != ENOENT) {
      // A vault without its key stays closed; a new key could never open it.
      return fail("vault key not found");
    }
    SecretBytes fresh(KEY_SIZE);
    QEL_TRY(random_bytes(fresh.data(), fresh.size()));
    QEL_TRY(store.create(fresh));
    // The vault is sealed with what the store gives back, not with `fresh`, so a key that was not
    // kept shows up before any data depends on it.
    found = store.read();
    if (!found) return found.error();
    if (!*found) return fail("vault key not found");
  }
  return open_locked(vault_file, **found, store.protection(), std::move(*lock));
}

Result<Vault> Vault::open(const std::filesystem::path& vault_file, const SecretBytes& key,
                          std::string protection) {
  auto lock = lock_vault(vault_file);
  if (!lock) return lock.error();
  return open_locked(vault_file, key, std::move(protection), std::move(*lock));
}

// The lock comes in by value and moves into the local `vault`, so a failing return destroys its
// owner and releases it.
Result<Vault> Vault::open_locked(const std::filesystem::path& vault_file, const SecretBytes& key,
                                 std::string protection, LockFile lock) {
  if (key.size() != KEY_SIZE) return fail("invalid vault key");
  Vault vault;
  vault.key_ = key;
  vault.file_ = vault_file;
  vault.lock_ = std::move(lock);
  vault.protection_ = std::move(protection);
  struct stat status {};
  if (::lstat(vault_file.c_str(), &status) != 0) {
    if (errno != ENOENT) return fail(system_error_text(errno));
  } else {
    if (!is_private_file(status) || static_cast<std::uint64_t>(status.st_size) > FILE_LIMIT) {
      return fail("unsafe vault file");
    }
    // O_NOFOLLOW makes a link put there since the lstat fail with ELOOP, and O_NONBLOCK keeps the
    // open from hanging if the path has become a FIFO.
    OwnedDescriptor fd(::open(vault_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ELOOP) return fail("unsafe vault file");
      return fail(system_error_text(errno));
    }
    struct stat opened {};
    // The path may by now name another file than lstat saw, so the checks run again on the
    // descriptor that is actually read.
    if (::fstat(fd.get(), &opened) != 0) return fail(system_error_text(errno));
    if (!is_private_file(opened) || static_cast<std::uint64_t>(opened.st_size) > FILE_LIMIT) {
      return fail("unsafe vault file");
    }
    // One byte beyond the limit is asked for, to tell a file of exactly 8,388,608 bytes, which is
    // accepted, from one that grew after fstat.
    auto bytes = read_descriptor(fd.get(), FILE_LIMIT + 1);
    if (!bytes) return bytes.error();
    if (bytes->size() > FILE_LIMIT) return fail("unsafe vault file");
    if (bytes->size() < NONCE_SIZE) return fail("damaged vault");
    auto plain = open_sealed(vault.key_, *bytes);
    if (!plain) return plain.error();
    auto contents = parse_contents(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!contents) return contents.error();
    vault.contents_ = std::move(*contents);
  }
  // Edits `contents_` without `update`, since a Vault that fails here is never handed out. A first
  // opening thus creates vault.bin, and from then on `open_in` treats a missing key as an error.
  QEL_TRY(append_event(vault.contents_, "opened", json{{"authority", AUTHORITY}}));
  QEL_TRY(vault.save(vault.contents_));
  return vault;
}

ordered_json Vault::list() const {
  ordered_json names = ordered_json::array();
  for (const auto& [name, value] : contents_.secrets) names.push_back(name);
  ordered_json reply;
  reply["audit"] = contents_.audit;
  reply["limitation"] = LIMITATION;
  reply["protection"] = protection_;
  reply["secrets"] = std::move(names);
  return reply;
}

// A failure from `change` or `save` returns before the assignment, so `contents_` stays as it was.
// Overlapping calls would start from the same contents and the later one would undo the earlier,
// hence the caller's mutex.
template <class Change>
Status Vault::update(Change&& change) {
  Contents copy = contents_;
  QEL_TRY(change(copy));
  QEL_TRY(save(copy));
  contents_ = std::move(copy);
  return {};
}

Status Vault::put(std::string_view name, std::string_view value) {
  if (!valid_secret_name(name) || value.size() > VALUE_LIMIT) return fail("invalid secret");
  if (contents_.secrets.size() >= SECRET_LIMIT && !contents_.secrets.contains(std::string(name))) {
    return fail("vault full");
  }
  return update([&](Contents& contents) -> Status {
    QEL_TRY(append_event(contents, "stored", json{{"secret", name}}));
    auto& stored = contents.secrets[std::string(name)];
    // Wiped before the assignment: a shorter value would leave the old one's tail in the buffer,
    // and a longer one could free the buffer uncleared.
    wipe(stored);
    stored.assign(value);
    return {};
  });
}

Status Vault::remove(std::string_view name) {
  // A stored name always passes the rule; refusing others keeps long names from filling the
  // audit toward the file's size limit.
  if (!valid_secret_name(name)) return fail("invalid secret");
  return update([&](Contents& contents) -> Status {
    QEL_TRY(append_event(contents, "deleted", json{{"secret", name}}));
    auto found = contents.secrets.find(std::string(name));
    if (found != contents.secrets.end()) {
      wipe(found->second);
      contents.secrets.erase(found);
    }
    return {};
  });
}

// Checks run in order: count, names, the program's own failure, then its trust. Early returns
// destroy `released`, which wipes the values copied so far. A name given twice counts twice
// towards the limit and is listed twice in the audit, but yields one map entry.
Result<Released> Vault::release(const std::vector<std::string>& names,
                                const Result<HashedProgram>& program,
                                const std::vector<std::string>& arguments) {
  if (names.size() > RELEASE_LIMIT) return fail("too many secrets");
  Released released;
  for (const auto& name : names) {
    auto found = contents_.secrets.find(name);
    if (found == contents_.secrets.end()) return fail("secret not found");
    released.values[name] = found->second;
  }
  if (!program) return program.error();
  if (!program->untrusted.empty()) {
    json refused{{"authority", AUTHORITY},
                 {"command", program->command},
                 {"reason", program->untrusted},
                 {"secrets", names}};
    QEL_TRY(update(
        [&](Contents& contents) { return append_event(contents, "release_refused", refused); }));
    return fail(std::string(UNTRUSTED_PROGRAM));
  }
  json details{{"argument_count", arguments.size()},
               {"authority", AUTHORITY},
               {"executable", program->canonical},
               {"mode", "plaintext environment compatibility"},
               {"secrets", names},
               {"sha256", program->sha256}};
  // If this record cannot be saved, the return drops the values instead of handing them out.
  QEL_TRY(update([&](Contents& contents) {
    return append_event(contents, "released_to_process_launch", details);
  }));
  return released;
}

// Separate from the release record: a "released_to_process_launch" without a following
// "session_started" means the launch failed or its record was not saved.
Status Vault::launched(std::string_view session) {
  return update([&](Contents& contents) {
    return append_event(contents, "session_started", json{{"session", session}});
  });
}

Status Vault::save(const Contents& contents) const {
  Nonce nonce;
  // The key stays the same from save to save, so the nonce must not repeat. It also gives the
  // temporary file its name.
  QEL_TRY(random_bytes(nonce.data(), nonce.size()));
  std::string plain;
  try {
    plain = serialize_contents(contents);
  } catch (const std::exception& error) {  // a value that is not UTF-8 text
    return fail(error.what());
  }
  // Measures the whole file: nonce, text and tag. `open_locked` refuses anything above the same
  // limit, so a larger file could not be opened again.
  if (NONCE_SIZE + plain.size() + TAG_SIZE > FILE_LIMIT) {
    wipe(plain);
    return fail("vault storage capacity reached");
  }
  auto sealed = seal(key_, nonce, plain);
  wipe(plain);
  if (!sealed) return sealed.error();
  const auto temporary = sibling(file_, "vault." + hex(nonce.data(), nonce.size()) + ".tmp");
  auto write_and_replace = [&]() -> Status {
    OwnedDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(system_error_text(errno));
    std::string whole(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    whole += *sealed;
    std::string_view rest = whole;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_error_text(errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must reach the disk before the rename, or a crash could leave vault.bin naming an
    // incomplete file. Flushing the folder then makes the rename itself last.
    if (::fsync(fd.get()) != 0) return fail(system_error_text(errno));
    if (fd.close() != 0) return fail(system_error_text(errno));
    if (::rename(temporary.c_str(), file_.c_str()) != 0) return fail(system_error_text(errno));
    return flush_folder(file_.parent_path());
  };
  auto done = write_and_replace();
  if (!done) ::unlink(temporary.c_str());
  return done;
}

}  // namespace qel::desktop::vault
