// The vault store on its own: opening, the key stores, the sealed file checked from outside,
// the refusals that leave vault.bin as it was, and the rules of put, delete and release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "desktop/tests/support/service_process.h"
#include "desktop/vault/program.h"
#include "desktop/vault/tests/support/keyring_session.h"
#include "desktop/vault/tests/support/vault_files.h"
#include "desktop/vault/vault.h"

namespace qel::desktop::vault {
namespace {

using desktop::testing::PrivateDir;
using desktop::testing::read_file;
using desktop::testing::write_file;
using testing::mode_of;
using testing::open_independently;
using testing::open_with_key;

// Each instance is a whole vault setup in a private directory of its own, so tests and cases share
// no files. The members depend on their order: the paths are built from root and the store from
// key_folder, so moving root or key_folder down would use them before they are constructed. The
// key lies outside the vault folder, which lets a case damage one without touching the other.
struct FileVault {
  PrivateDir root;
  std::filesystem::path folder = root.path() / "data" / "vault";
  std::filesystem::path key_folder = root.path() / "config" / "vault-key";
  std::filesystem::path file = folder / "vault.bin";
  std::filesystem::path key_file = key_folder / "master.key";
  std::unique_ptr<KeyStore> store = key_file_store(key_folder);

  Result<Vault> open() { return Vault::open_in(folder, *store); }
  // Decrypts the file without going through Vault, so it also works while a vault is held open.
  // Parsing into nlohmann::json sorts the keys and accepts repeated ones, so tests that care about
  // member order compare the raw text instead.
  nlohmann::json document() { return nlohmann::json::parse(open_independently(file, key_file)); }
};

TEST(VaultStore, FirstOpeningMakesKeyAndSealedFileWithOneRecord) {
  FileVault v;
  auto vault = v.open();
  ASSERT_TRUE(vault) << vault.message();
  // AES-256 takes a key of 32 bytes, and the file holds the raw key with nothing around it.
  EXPECT_EQ(read_file(v.key_file).size(), 32u);
  EXPECT_EQ(mode_of(v.key_file), 0600);
  EXPECT_EQ(mode_of(v.key_folder), 0700);
  EXPECT_EQ(mode_of(v.file), 0600);
  EXPECT_EQ(mode_of(v.folder), 0700);
  EXPECT_EQ(mode_of(v.folder / "vault.lock"), 0600);
  std::string plain = open_independently(v.file, v.key_file);
  ASSERT_FALSE(plain.empty());
  // Checked as text because a parsed nlohmann::json would have sorted its keys: this pins the
  // order in which the members are written, and that absent browser values are written as null.
  EXPECT_TRUE(plain.starts_with(
      "{\"secrets\":{},\"browser_owner_key\":null,\"browser_authority_state\":null,\"audit\":[{"
      "\"action\":\"opened\",\"at\":"));
  auto audit = nlohmann::json::parse(plain)["audit"];
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["sequence"], 1);
  EXPECT_EQ(audit[0]["details"], (nlohmann::json{{"authority", "local desktop owner"}}));
  auto list = vault->list();
  EXPECT_EQ(list["protection"], "AES-256-GCM at rest; master key in a private key file");
  // The listing begins with the audit, whereas the sealed document puts it after the three other
  // members.
  EXPECT_EQ(list.begin().key(), "audit");
}

TEST(VaultStore, SecondHolderIsRefusedAndReopeningAddsARecordUnderANewNonce) {
  FileVault v;
  {
    auto first = v.open();
    ASSERT_TRUE(first);
    std::string before = read_file(v.file);
    // The first vault is still in scope here and holds the lock. The refusal must come before
    // anything is written, hence the byte comparison below; the lock is let go when the block
    // ends.
    auto second = v.open();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.message(), "vault is open in another QEL process");
    EXPECT_EQ(read_file(v.file), before);
    ASSERT_TRUE(first->put("TOKEN", "s3cr3t-value"));
  }
  std::string before = read_file(v.file);
  auto again = v.open();
  ASSERT_TRUE(again) << again.message();
  // The first 12 bytes are the nonce. AES-GCM loses its protection if a nonce is used twice under
  // one key, so the write that records an opening must bring a new one.
  EXPECT_NE(read_file(v.file).substr(0, 12), before.substr(0, 12));
  auto document = v.document();
  EXPECT_EQ(document["secrets"]["TOKEN"], "s3cr3t-value");
  // Opened, stored, opened again: the numbering goes on from the records in the file, so the last
  // one has sequence 3 at index 2.
  ASSERT_EQ(document["audit"].size(), 3u);
  EXPECT_EQ(document["audit"][2]["action"], "opened");
  EXPECT_EQ(document["audit"][2]["sequence"], 3);
}

// Each case damages a vault that was opened once, and must leave it byte for byte.
TEST(VaultStore, DamagedUnsafeOrKeylessVaultsAreNeverRepaired) {
  struct Case {
    const char* name;
    std::function<void(FileVault&)> damage;
    const char* message;
  };
  // The lengths probe the layout of a 12-byte nonce, the ciphertext and a 16-byte tag. Eleven
  // bytes cannot even hold the nonce and count as damage; twenty hold the nonce but less than a
  // tag, and are reported as an authentication failure.
  std::vector<Case> cases = {
      {"tampered",
       [](FileVault& v) {
         std::string bytes = read_file(v.file);
         // Byte 20 lies beyond the nonce, in the encrypted text, so one flipped bit there must
         // make the tag check fail.
         bytes[20] ^= 1;
         write_file(v.file, bytes);
       },
       "vault authentication failed"},
      {"eleven bytes", [](FileVault& v) { write_file(v.file, std::string(11, 'x')); },
       "damaged vault"},
      {"twenty bytes", [](FileVault& v) { write_file(v.file, std::string(20, 'x')); },
       "vault authentication failed"},
      {"group readable", [](FileVault& v) { ::chmod(v.file.c_str(), 0640); }, "unsafe vault file"},
      {"another owner", [](FileVault& v) { (void)::chown(v.file.c_str(), 65534, 65534); },
       "unsafe vault file"},
      {"too long", [](FileVault& v) { write_file(v.file, std::string(FILE_LIMIT + 1, 'x')); },
       "unsafe vault file"},
      {"link",
       [](FileVault& v) {
         // The link leads to the intact sealed file in the same folder, so the refusal can come
         // only from the link itself.
         std::filesystem::rename(v.file, v.folder / "real.bin");
         std::filesystem::create_symlink(v.folder / "real.bin", v.file);
       },
       "unsafe vault file"},
      {"other associated data",
       [](FileVault& v) {
         std::string bytes = read_file(v.file);
         std::string key = read_file(v.key_file);
         // Decrypts and seals again with the same key, nonce and plaintext, changing just the
         // associated data from v1 to v2. The result is a well-formed AES-GCM message, so the
         // refusal shows that the associated data is checked too.
         std::string command =
             "python3 -c 'import sys\n"
             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
             "d = open(sys.argv[1], \"rb\").read()\n"
             "k = open(sys.argv[2], \"rb\").read()\n"
             "p = AESGCM(k).decrypt(d[:12], d[12:], b\"qel-vault-v1\")\n"
             "open(sys.argv[1], \"wb\").write(d[:12] + AESGCM(k).encrypt(d[:12], p, "
             "b\"qel-vault-v2\"))' " +
             v.file.string() + " " + v.key_file.string();
         // ASSERT_EQ returns from this lambda alone, which is why the lambda must return void; the
         // loop over the cases would still go on.
         ASSERT_EQ(std::system(command.c_str()), 0);
       },
       "vault authentication failed"},
      {"key gone", [](FileVault& v) { std::filesystem::remove(v.key_file); },
       "vault key not found"},
      {"short key", [](FileVault& v) { write_file(v.key_file, std::string(31, 'k')); },
       "invalid vault key"},
      {"long key", [](FileVault& v) { write_file(v.key_file, std::string(33, 'k')); },
       "invalid vault key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vault opened on the next line is a temporary, gone before the damage is done, so its
    // lock cannot be what refuses the later opening.
    FileVault v;
    { ASSERT_TRUE(v.open()); }
    c.damage(v);
    // Taken after the damage: the refusal must keep the damaged bytes, not bring back the earlier
    // ones.
    std::string before = read_file(v.file);
    // In the case without a key, none may be made: a new key could not open the existing file.
    bool key_there = std::filesystem::exists(v.key_file);
    auto vault = v.open();
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.message(), c.message);
    EXPECT_EQ(read_file(v.file), before);
    EXPECT_EQ(std::filesystem::exists(v.key_file), key_there);
    // The lock was let go: a later opening meets the same refusal, not the lock.
    EXPECT_EQ(v.open().message(), c.message);
  }
}

TEST(VaultStore, UnsafeFolderAndDocumentsWithoutTheirKeys) {
  FileVault v;
  std::filesystem::create_directories(v.root.path() / "data");
  // The link points to a real private directory, so the vault folder is refused for being a link
  // and not for where it leads.
  std::filesystem::create_symlink(v.root.path(), v.folder);
  EXPECT_EQ(v.open().message(), "unsafe vault directory");

  FileVault w;
  { ASSERT_TRUE(w.open()); }
  std::string key = read_file(w.key_file);
  // Re-seal chosen plaintexts with the stored key to reach the document reader.
  auto reseal = [&](const std::string& plain) {
    std::string command =
        "python3 -c 'import sys, os\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k = open(sys.argv[2], \"rb\").read(); n = os.urandom(12)\n"
        "open(sys.argv[1], \"wb\").write(n + AESGCM(k).encrypt(n, sys.argv[3].encode(), "
        "b\"qel-vault-v1\"))' " +
        w.file.string() + " " + w.key_file.string() + " '" + plain + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  };
  // The first three documents decrypt correctly but are refused for their content: no secrets, no
  // audit, and a repeated audit key that an ordinary JSON parse would let through.
  reseal(R"({"audit":[]})");
  EXPECT_FALSE(w.open());
  reseal(R"({"secrets":{}})");
  EXPECT_FALSE(w.open());
  reseal(R"({"secrets":{},"audit":[],"audit":[]})");
  EXPECT_FALSE(w.open());
  // A readable document is rewritten in the fixed member order: the unknown member is dropped, the
  // absent owner key becomes null, and the nested state keeps z before a, an order that a sorting
  // JSON type would lose.
  reseal(R"({"audit":[],"extra":1,"secrets":{"A":"b"},"browser_authority_state":{"z":1,"a":[2]}})");
  auto opened = w.open();
  ASSERT_TRUE(opened) << opened.message();
  std::string plain = open_with_key(w.file, key);
  EXPECT_TRUE(plain.starts_with(
      R"({"secrets":{"A":"b"},"browser_owner_key":null,"browser_authority_state":{"z":1,"a":[2]},"audit":[)"))
      << plain;
  EXPECT_EQ(plain.find("extra"), std::string::npos);
}

TEST(VaultStore, PutDeleteAndTheirRefusals) {
  FileVault v;
  auto vault = v.open();
  ASSERT_TRUE(vault);
  // Names may have 1 to 128 characters and no hyphen. Both put and remove check them, so a bad
  // name is an error even where deleting an unknown good one succeeds.
  for (const auto& name : {std::string(), std::string(129, 'a'), std::string("has-hyphen")}) {
    EXPECT_EQ(vault->put(name, "x").message(), "invalid secret");
    EXPECT_EQ(vault->remove(name).message(), "invalid secret");
  }
  EXPECT_EQ(vault->put("BIG", std::string(VALUE_LIMIT + 1, 'v')).message(), "invalid secret");
  // The accepted edges: the longest name with an empty value, then a value of exactly VALUE_LIMIT
  // bytes.
  ASSERT_TRUE(vault->put(std::string(128, 'N'), ""));
  ASSERT_TRUE(vault->put("BIG", std::string(VALUE_LIMIT, 'v')));
  // Deleting a name that was not stored succeeds and still leaves a record, found below at index 3
  // after one opening and two puts.
  ASSERT_TRUE(vault->remove("NEVER_STORED"));
  // Runs from 2 to 127, adding 126 secrets to the two already stored, which makes exactly 128.
  for (int i = 2; i < 128; ++i) ASSERT_TRUE(vault->put("S" + std::to_string(i), "v"));
  EXPECT_EQ(vault->put("ONE_MORE", "v").message(), "vault full");
  // The limit counts names, so replacing a value still works in a full vault.
  ASSERT_TRUE(vault->put("S2", "replaced"));
  auto list = vault->list();
  EXPECT_EQ(list["secrets"].size(), 128u);
  EXPECT_EQ(list.dump().find("replaced"), std::string::npos);
  // opened, 2 stored, deleted, 126 stored, stored again: the refusals recorded nothing.
  EXPECT_EQ(list["audit"].size(), 1u + 2 + 1 + 126 + 1);
  EXPECT_EQ(list["audit"][3]["action"], "deleted");
  EXPECT_EQ(list["audit"][3]["details"]["secret"], "NEVER_STORED");
  EXPECT_EQ(v.document()["secrets"]["S2"], "replaced");
}

TEST(VaultStore, ReleaseRecordsCanonicalPathAndHashOrNothing) {
  FileVault v;
  auto vault = v.open();
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault->put("A", "alpha"));
  ASSERT_TRUE(vault->put("B", "beta"));
  auto program = v.root.path() / "program";
  write_file(program, "#!/bin/sh\necho hi\n", 0700);
  std::filesystem::create_symlink(program, v.root.path() / "link");
  std::string records = vault->list()["audit"].dump();

  // Kept as a failed result and handed to release, to show which refusal wins: the number of names
  // is checked first, then whether they exist, then the program.
  auto missing = hash_program((v.root.path() / "missing").string());
  EXPECT_EQ(vault->release(std::vector<std::string>(129, "A"), missing, {}).message(),
            "too many secrets");
  // A exists and C does not; one unknown name refuses the whole request, and its message comes
  // before that of the missing program.
  EXPECT_EQ(vault->release({"A", "C"}, missing, {}).message(), "secret not found");
  EXPECT_EQ(vault->release({"A"}, missing, {}).message(), missing.message());
  EXPECT_EQ(vault->list()["audit"].dump(), records);

  // B is asked for twice: the values hold it once, while the record keeps the request as given, B,
  // A, B. The program is named through a link, but the record must show its canonical path, and of
  // the arguments just their number.
  auto released =
      vault->release({"B", "A", "B"}, hash_program((v.root.path() / "link").string()), {"x", "y"});
  ASSERT_TRUE(released) << released.message();
  EXPECT_EQ(released->values, (std::map<std::string, std::string>{{"A", "alpha"}, {"B", "beta"}}));
  auto record = vault->list()["audit"].back();
  EXPECT_EQ(record["action"], "released_to_process_launch");
  // The expected hash comes from Python, so the vault's own hashing is not tested against itself.
  std::string sha =
      "python3 -c 'import hashlib,sys; "
      "print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' " +
      program.string();
  FILE* pipe = ::popen(sha.c_str(), "r");
  // Room for 64 hex digits, the newline and the terminating zero; the comparison below takes the
  // first 64 characters.
  char digest[80] = {};
  ASSERT_TRUE(std::fgets(digest, sizeof digest, pipe));
  ::pclose(pipe);
  EXPECT_EQ(record["details"].dump(),
            nlohmann::json({{"argument_count", 2},
                            {"authority", "local desktop owner"},
                            {"executable", std::filesystem::canonical(program).string()},
                            {"mode", "plaintext environment compatibility"},
                            {"secrets", {"B", "A", "B"}},
                            {"sha256", std::string(digest, 64)}})
                .dump());
  ASSERT_TRUE(vault->launched("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(vault->list()["audit"].back()["details"]["session"],
            "0123456789abcdef0123456789abcdef");
}

TEST(VaultStore, SizeCapRefusesThePutAndKeepsTheFile) {
  FileVault v;
  auto vault = v.open();
  ASSERT_TRUE(vault);
  // Values of 65,536 control characters take 393,216 bytes each once escaped.
  int stored = 0;
  // Declared outside the loop so that the message of the refused put can still be read after it.
  Status last;
  while ((last = vault->put("Q" + std::to_string(stored), std::string(VALUE_LIMIT, '\x01')))) {
    ++stored;
    // Ends the loop if the cap does not hold, and keeps the count below 128 so that the refusal
    // cannot come from the limit on the number of secrets.
    ASSERT_LT(stored, 128);
  }
  EXPECT_EQ(last.message(), "vault storage capacity reached");
  std::string before = read_file(v.file);
  auto records = vault->list()["audit"].size();
  // The same put is refused again with nothing changed in the file or the audit. The secret count
  // below shows that the refused value did not stay in memory either.
  EXPECT_FALSE(vault->put("Q" + std::to_string(stored), std::string(VALUE_LIMIT, '\x01')));
  EXPECT_EQ(read_file(v.file), before);
  EXPECT_EQ(vault->list()["audit"].size(), records);
  EXPECT_EQ(vault->list()["secrets"].size(), static_cast<std::size_t>(stored));
}

TEST(VaultStore, SecretServiceStoreOpensReopensAndRefusesWhenTheItemIsGone) {
  PrivateDir root;
  testing::KeyringSession keyring(root.path() / "keyring");
  ASSERT_TRUE(keyring.ready());
  // libsecret connects through this address; nothing else in this process uses D-Bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
  auto store = secret_service_store();
  auto folder = root.path() / "vault";
  {
    auto vault = Vault::open_in(folder, *store);
    ASSERT_TRUE(vault) << vault.message();
    EXPECT_EQ(vault->list()["protection"], "AES-256-GCM at rest; master key in Secret Service");
    ASSERT_TRUE(vault->put("TOKEN", "abc"));
  }
  // The result has two levels: the outer one says whether the service answered, the inner one
  // whether it holds a key.
  auto key = store->read();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->size(), 32u);
  {
    auto vault = Vault::open_in(folder, *store);
    ASSERT_TRUE(vault) << vault.message();
    EXPECT_EQ(vault->list()["audit"].size(), 3u);
  }
  // Removes the item from outside while no vault is open. With vault.bin still there, the next
  // opening must refuse and not make a new key, which the read below confirms.
  ASSERT_EQ(keyring.run("secret-tool clear service dev.qel-terminal.vault.v1 account master"), 0);
  std::string before = read_file(folder / "vault.bin");
  auto refused = Vault::open_in(folder, *store);
  EXPECT_EQ(refused.message(), "vault key not found");
  EXPECT_EQ(read_file(folder / "vault.bin"), before);
  auto still_none = store->read();
  ASSERT_TRUE(still_none);
  EXPECT_FALSE(*still_none);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// With no default keyring, or a locked one, a first opening fails at once: the keyring is never
// asked to create or unlock a keyring (which would wait on a person), and no key is made.
// Each case is a test of its own, so each runs in a process of its own: GIO keeps one connection
// to the session bus per process, and the first case's bus is gone when the second starts.
struct NoPromptCase {
  // Ends up in the test's name, where GoogleTest accepts just letters, digits and underscores.
  const char* name;
  // Serves both as the folder of the keyring session and as the switch for the locked case.
  const char* keyring;
  const char* failure;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; without it, failures would print the raw bytes of the struct.
void PrintTo(const NoPromptCase& c, std::ostream* out) { *out << c.name; }

class SecretServiceStoreNeverPromptsForAKeyring : public ::testing::TestWithParam<NoPromptCase> {};

TEST_P(SecretServiceStoreNeverPromptsForAKeyring, AndMakesNoKey) {
  const NoPromptCase& c = GetParam();
  PrivateDir root;
  // Made into a string first because comparing two char pointers would compare addresses.
  if (std::string(c.keyring) == "locked") {
    // The login keyring that the locked case finds, created with a password and left behind.
    testing::KeyringSession earlier(root.path() / "locked");
    ASSERT_TRUE(earlier.ready());
    ASSERT_TRUE(earlier.login_keyring_written());
  }
  // In the locked case this is the folder where the earlier session, ended with its block, left
  // its login keyring; in the other case the folder is new and has none.
  testing::KeyringSession keyring(root.path() / c.keyring, testing::Login::not_unlocked);
  ASSERT_TRUE(keyring.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
  auto store = secret_service_store();
  auto folder = root.path() / c.keyring / "vault";
  auto vault = Vault::open_in(folder, *store);
  EXPECT_FALSE(vault);
  EXPECT_EQ(vault.message(), c.failure);
  EXPECT_FALSE(keyring.prompted());
  EXPECT_FALSE(std::filesystem::exists(folder / "vault.bin"));
  // The read must succeed and find nothing: an error here would not show that no key was made.
  auto key = store->read();
  ASSERT_TRUE(key) << key.message();
  EXPECT_FALSE(*key);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

INSTANTIATE_TEST_SUITE_P(VaultStore, SecretServiceStoreNeverPromptsForAKeyring,
                         ::testing::Values(NoPromptCase{"NoLoginKeyring", "none",
                                                        "Secret Service has no default keyring"},
                                           NoPromptCase{"LockedLoginKeyring", "locked",
                                                        "Secret Service is locked"}),
                         [](const ::testing::TestParamInfo<NoPromptCase>& info) {
                           // Without this the two cases would be named by their index, 0 and 1.
                           return std::string(info.param.name);
                         });

TEST(VaultStore, UnknownKeyStoreChoiceLeavesTheVaultClosed) {
  PrivateDir root;
  ::setenv("QEL_VAULT_KEY_STORE", "keychain", 1);
  ::setenv("HOME", root.path().c_str(), 1);
  // The default opening takes its settings from the environment. HOME is valid here, so the
  // unknown store is what refuses; below, the store is valid and HOME is missing, so the other
  // check is reached.
  auto vault = Vault::open_default();
  EXPECT_FALSE(vault);
  EXPECT_EQ(vault.message(), "unknown vault key store");
  ::unsetenv("HOME");
  ::setenv("QEL_VAULT_KEY_STORE", "file", 1);
  EXPECT_EQ(Vault::open_default().message(), "home unavailable");
  ::unsetenv("QEL_VAULT_KEY_STORE");
}

}  // namespace
}  // namespace qel::desktop::vault
