// The owner configuration's checks in their order and the setup that writes it, on real files.
#include "app/owner/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace qel::app::owner {
namespace {

// Each test gets a temporary folder of its own, and every path in `environment_` points inside it,
// so files, modes and links can be made and broken without touching the user's configuration. A
// test changes single fields of `environment_`, puts a file in place with `write` and compares the
// exact text that `check` returns, which tells one refusal from another.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qel-owner-config-XXXXXX";
    folder_ = mkdtemp(pattern);
    environment_.home = folder_ / "home";
    environment_.data_home = folder_ / "data";
    environment_.bn_candidates = {folder_ / "a" / "bn", folder_ / "b" / "bn", folder_ / "c" / "bn"};
    // Only the home folder is made. The data folder stays missing, so that the setup has to create
    // it and its modes can be checked.
    std::filesystem::create_directories(environment_.home);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Calling it again with the same name replaces both content and mode. The mode is set by `chmod`
  // after the file exists, because the umask could take bits away from a mode given at creation.
  std::filesystem::path write(const std::string& bytes, mode_t mode = 0600,
                              const std::string& name = "config.json") {
    const auto path = folder_ / name;
    std::ofstream(path) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Folds success and failure into one string, so that both compare in the same way.
  std::string check(const std::filesystem::path& path) {
    auto read = read_configuration(path, environment_);
    return read ? "ok" : read.message();
  }

  std::filesystem::path folder_;
  OwnerEnvironment environment_;
};

// The default lies under the data folder. A preview has no default and fails until a file is
// named, and then the named path is returned as it stands.
TEST_F(ConfigurationTest, Path) {
  EXPECT_EQ(*configuration_path(environment_),
            folder_ / "data/qel-terminal/browser-owner/config.json");
  environment_.preview = true;
  EXPECT_EQ(configuration_path(environment_).message(), "Preview owner configuration is required.");
  environment_.info_configuration = "/etc/qel/owner.json";
  EXPECT_EQ(*configuration_path(environment_), "/etc/qel/owner.json");
}

TEST_F(ConfigurationTest, ChecksInOrder) {
  const std::string object = R"({"version":1})";
  // Trailing spaces are legal JSON whitespace, so the document stays valid and its size alone
  // decides. The object has 13 bytes, and `size` must not be smaller or the subtraction wraps
  // around.
  const auto padded = [&](std::size_t size) {
    return object + std::string(size - object.size(), ' ');
  };
  EXPECT_EQ(check(write(padded(CONFIGURATION_LIMIT))), "ok");
  EXPECT_EQ(check(write(padded(CONFIGURATION_LIMIT + 1))),
            "Invalid owner configuration or unsafe preview namespace.");
  // Read permission for the group is enough to refuse the file.
  EXPECT_EQ(check(write(object, 0640)), "Owner configuration must be a private file owned by you.");
  EXPECT_EQ(check(write("[1]")), "Invalid owner configuration or unsafe preview namespace.");
  // This text comes from the JSON parser, so only a stable part of it is compared.
  EXPECT_NE(check(write("{broken")).find("parse error"), std::string::npos);
  // A missing file is named, with what to do: set up the default one, or name one that exists.
  EXPECT_EQ(check(folder_ / "missing.json"),
            "No owner configuration yet (" + (folder_ / "missing.json").string() +
                "): choose \u201cSet up owner connection\u2026\u201d to make it.");
  environment_.info_configuration = (folder_ / "missing.json").string();
  EXPECT_EQ(check(folder_ / "missing.json"),
            "Owner configuration " + (folder_ / "missing.json").string() +
                " does not exist: create it, or name another file in "
                "QELBrowserOwnerConfig.");
  environment_.info_configuration.reset();

  // The target would pass by itself, so the refusal below is due to the link.
  const auto target = write(object);
  std::filesystem::create_symlink(target, folder_ / "link.json");
  EXPECT_EQ(check(folder_ / "link.json"),
            "Owner configuration must be a private file owned by you.");
  // Mode and owner are right here and only the file type is wrong. A blocking open for reading
  // would wait for a writer and hang the test, so the check must also return.
  ASSERT_EQ(::mkfifo((folder_ / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(check(folder_ / "fifo.json"),
            "Owner configuration must be a private file owned by you.");
  // Giving a file to another user needs the privilege to change owners; without it the assertion
  // stops the test here.
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check(target), "Owner configuration must be a private file owned by you.");
}

// In preview a missing namespace is refused like a wrong one, while the other tests show that a
// normal run accepts a file without it.
TEST_F(ConfigurationTest, PreviewNamespace) {
  environment_.preview = true;
  EXPECT_EQ(check(write(R"({"vault_namespace":"browser-owner"})")),
            "Invalid owner configuration or unsafe preview namespace.");
  EXPECT_EQ(check(write(R"({"version":1})")),
            "Invalid owner configuration or unsafe preview namespace.");
  EXPECT_EQ(check(write(R"({"vault_namespace":"browser-owner-preview"})")), "ok");
}

TEST_F(ConfigurationTest, OwnerHome) {
  // The result is dereferenced unchecked, so use this only with content that the reader accepts.
  const auto home = [&](const std::string& bytes) {
    return read_configuration(write(bytes), environment_)->owner_home;
  };
  EXPECT_EQ(home(R"({"owner_bn_home":"/srv/bn"})"), "/srv/bn");
  // A value of the wrong type is no error; it falls back to the folder under the home.
  EXPECT_EQ(home(R"({"owner_bn_home":5})"), (environment_.home / ".brannic-morlan").string());
  environment_.owner_bn_home_variable = "";  // set, whatever its value
  EXPECT_EQ(home(R"({"owner_bn_home":5})"), "");
}

// No `bn` exists yet at the first check, so its message also shows that the explicit configuration
// is tested before the search.
TEST_F(ConfigurationTest, SetupPrecheck) {
  environment_.info_configuration = "/etc/qel/owner.json";
  EXPECT_EQ(setup_precheck(environment_).message(),
            "This preview or managed app uses its explicit private owner configuration.");
  environment_.info_configuration.reset();
  EXPECT_EQ(setup_precheck(environment_).message(),
            "Install the existing Brannic bn CLI before setting up browser authority.");
  // The first executable regular file wins; a file without execute permission and a folder do not
  // count.
  for (const char* folder : {"a", "b", "c"}) std::filesystem::create_directories(folder_ / folder);
  write("#!/bin/sh\n", 0644, "a/bn");
  std::filesystem::create_directories(folder_ / "b" / "bn");
  write("#!/bin/sh\n", 0755, "c/bn");
  EXPECT_EQ(*setup_precheck(environment_), folder_ / "c" / "bn");
  ::chmod((folder_ / "a" / "bn").c_str(), 0700);
  // `c/bn` is still executable, so the order of the candidates decides and not which one was found
  // before.
  EXPECT_EQ(*setup_precheck(environment_), folder_ / "a" / "bn");
}

TEST_F(ConfigurationTest, SetupWritesOncePrivately) {
  ASSERT_TRUE(write_setup(environment_, "/usr/local/bin/bn"));
  const auto path = environment_.default_configuration();
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Walks up from `browser-owner` over `qel-terminal` to `data`, all created by the setup, and
  // stops at the test's own folder.
  for (auto folder = path.parent_path(); folder != folder_; folder = folder.parent_path()) {
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
  }
  std::ifstream file(path);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  const auto document = nlohmann::json::parse(bytes);
  // JSON objects keep their keys sorted, so dumping the parsed document again gives the same bytes
  // only if the file has this order, two-space indentation and no final newline.
  EXPECT_EQ(bytes, document.dump(2));  // indented, keys sorted
  const std::string audience = document["audience"];
  // Five characters of prefix, then an id of 36. The journal name below must carry the same id.
  ASSERT_EQ(audience.size(), 5u + 36u);
  EXPECT_EQ(audience.find_first_not_of("0123456789abcdef-", 5), std::string::npos);
  EXPECT_EQ(document["anchor"]["journal"], "vesk-owner-" + audience.substr(5));
  EXPECT_EQ(document["anchor"]["args"], nlohmann::json::array({"anchor"}));
  EXPECT_EQ(document["anchor"]["program"], "/usr/local/bin/bn");
  EXPECT_EQ(document["broker"]["home"], (environment_.home / ".qel/vesk-gated").string());
  EXPECT_EQ(document["policy_out"], (path.parent_path() / "policy.json").string());
  EXPECT_EQ(document["owner_bn_home"], (environment_.home / ".brannic-morlan").string());
  // The file is what the launch reads back.
  EXPECT_TRUE(resolve_configuration(environment_));

  // Never over an existing file: the precheck stops, and so does the exclusive creation.
  EXPECT_EQ(setup_precheck(environment_).message(),
            "Owner configuration already exists. Refresh status to inspect it.");
  EXPECT_EQ(write_setup(environment_, "/usr/local/bin/bn").message(),
            "Owner configuration was not created; it may already exist.");
  // The bytes are read again because a refused second setup must leave the first id and everything
  // else in place.
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), bytes);
}

TEST_F(ConfigurationTest, SetupRefusesAnOpenOwnerFolder) {
  std::filesystem::create_directories(environment_.owner_folder());
  ::chmod(environment_.owner_folder().c_str(), 0755);
  // A folder that others can read is refused, not tightened.
  EXPECT_EQ(write_setup(environment_, "/usr/local/bin/bn").message(), "Unsafe owner directory.");
  EXPECT_FALSE(std::filesystem::exists(environment_.default_configuration()));
  // `remove` throws on a folder that is not empty, so this also needs the refused setup to have
  // left nothing behind.
  std::filesystem::remove(environment_.owner_folder());
  // The link leads to a folder with mode 0700, so the link itself is what gets refused.
  std::filesystem::create_directory_symlink(folder_, environment_.owner_folder());
  EXPECT_EQ(write_setup(environment_, "/usr/local/bin/bn").message(), "Unsafe owner directory.");
}

}  // namespace
}  // namespace qel::app::owner
