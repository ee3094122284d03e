// Downloads: acceptance, the save panel's title and name, taken paths, one report per
// download, and the origin recorded on the saved file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/browser/downloads.h"

namespace qel::app::browser {
namespace {

namespace fs = std::filesystem;

// A temporary folder for one test. The destructor also runs when a failed ASSERT returns early, so
// nothing is left behind.
struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer and not a literal.
    std::string pattern = (fs::temp_directory_path() / "qel-downloads-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
};

std::string attribute(const fs::path& path, const char* name) {
  char value[256];
  const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(size));
}

// The first row is accepted; each row after it flips exactly one flag, so every flag is shown to
// be enough to refuse.
TEST(AppBrowserDownloads, OnlyTheVisibleSelectedTabInAWindowDownloads) {
  EXPECT_TRUE(accept_download({true, true, false, true}));
  EXPECT_FALSE(accept_download({false, true, false, true}));
  EXPECT_FALSE(accept_download({true, false, false, true}));  // a background tab
  EXPECT_FALSE(accept_download({true, true, true, true}));    // the pane is hidden
  EXPECT_FALSE(accept_download({true, true, false, false}));  // the view is in no window
}

TEST(AppBrowserDownloads, PanelTitleAndSuggestedName) {
  EXPECT_EQ(save_panel_title("http://fixture.example:8080/files/a.bin"), "Save download from fixture.example");
  // A data: URL has no host to name, so the title falls back to "website".
  EXPECT_EQ(save_panel_title("data:,x"), "Save download from website");
  // The last non-empty path component is kept, so a suggested name cannot choose a folder:
  // "../../etc/passwd" becomes "passwd" and "dir/sub/" becomes "sub".
  struct Case {
    const char* suggested;
    const char* name;
  } cases[] = {
      {"report.pdf", "report.pdf"},          {"../../etc/passwd", "passwd"},
      {"/abs/folder/file.txt", "file.txt"}, {"dir/sub/", "sub"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(suggested_file_name(c.suggested), c.name) << c.suggested;
}

TEST(AppBrowserDownloads, ThePanelOpensInTheDownloadsFolderElseHome) {
  // Stands in for the folder check, so no real folders are needed. The returned lambda holds its
  // own copy of the set, because the parameter is gone once the outer one returns.
  const auto folders = [](std::set<std::string> existing) {
    return [existing](const std::string& path) { return existing.count(path) > 0; };
  };
  const auto both = folders({"/home/ann/Downloads", "/home/ann"});
  EXPECT_EQ(save_panel_folder("/home/ann/Downloads", "/home/ann", both), "/home/ann/Downloads");
  // No downloads folder set, one that is gone, or one that is no absolute path: home.
  EXPECT_EQ(save_panel_folder(nullptr, "/home/ann", both), "/home/ann");
  EXPECT_EQ(save_panel_folder("/home/ann/Gone", "/home/ann", both), "/home/ann");
  // "Downloads" is listed as existing here, so it can only be turned down for being relative.
  EXPECT_EQ(save_panel_folder("Downloads", "/home/ann", folders({"Downloads", "/home/ann"})),
            "/home/ann");
  // Neither: the panel's own choice.
  EXPECT_EQ(save_panel_folder("/home/ann/Gone", "/nonexistent", both), std::nullopt);
  // An empty home is not offered even though the check says it exists.
  EXPECT_EQ(save_panel_folder(nullptr, "", folders({""})), std::nullopt);
}

TEST(AppBrowserDownloads, AnythingAtThePathIsTaken) {
  Folder folder;
  const fs::path file = folder.path / "file", dangling = folder.path / "dangling", free = folder.path / "free";
  std::ofstream(file) << "kept";
  // The link's target is never created. A check that followed the link would call the path free.
  fs::create_symlink(folder.path / "missing", dangling);
  EXPECT_TRUE(path_taken(file.string()));
  EXPECT_TRUE(path_taken(dangling.string()));
  EXPECT_TRUE(path_taken(folder.path.string()));
  EXPECT_FALSE(path_taken(free.string()));
}

// report() returns whether the text was taken. After the first one, later calls return false and
// leave text() alone, so a failure with 499 is not overwritten by a completion or a second
// failure.
TEST(AppBrowserDownloads, TheFirstReportWins) {
  DownloadReport report;
  EXPECT_FALSE(report.reported());
  EXPECT_TRUE(report.report(download_failed_text(499)));
  EXPECT_FALSE(report.report(STATUS_DOWNLOAD_COMPLETE));  // "finished" after "failed"
  EXPECT_FALSE(report.report(download_failed_text(400)));
  EXPECT_EQ(report.text(), "Download failed (499); retry from the website.");
}

// User name, password, path, query and fragment are dropped, so credentials in a URL do not end up
// in the origin; a port that was given stays.
TEST(AppBrowserDownloads, OriginKeepsSchemeHostAndPort) {
  struct Case {
    const char* source;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://fixture.example/files/a.bin?x=1#top", "http://fixture.example"},
      {"https://user:pw@fixture.example:8443/a/b?q#f", "https://fixture.example:8443"},
      {"https://fixture.example", "https://fixture.example"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_url(c.source), c.origin) << c.source;
}

// Needs a temporary folder on a file system that stores user extended attributes; elsewhere the
// first ASSERT fails.
TEST(AppBrowserDownloads, OriginIsRecordedInBothAttributesNeverThroughALink) {
  Folder folder;
  const fs::path file = folder.path / "a.bin", link = folder.path / "link";
  std::ofstream(file) << "data";
  ASSERT_TRUE(record_origin(file.string(), "http://fixture.example:8080/a.bin?x#y"));
  EXPECT_EQ(attribute(file, ORIGIN_ATTRIBUTE), "http://fixture.example:8080");
  EXPECT_EQ(attribute(file, REFERRER_ATTRIBUTE), "http://fixture.example:8080");

  // A link at the path fails and the file it points to is left unmarked.
  const fs::path target = folder.path / "target";
  std::ofstream(target) << "other";
  fs::create_symlink(target, link);
  // Linux does not allow user attributes on a symbolic link, so setting one on the link itself
  // fails instead of marking the target.
  const auto through_link = record_origin(link.string(), "http://fixture.example/");
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.message().find("lsetxattr user.xdg.origin.url"), std::string::npos);
  EXPECT_EQ(attribute(target, ORIGIN_ATTRIBUTE), "<none>");

  EXPECT_FALSE(record_origin((folder.path / "gone").string(), "http://fixture.example/"));
  // The file exists here, so the failure comes from a source without an origin.
  EXPECT_FALSE(record_origin(file.string(), "no origin"));
}

}  // namespace
}  // namespace qel::app::browser
