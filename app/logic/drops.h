#pragma once
// Files dropped on the workspace: paths from temporary places are copied into a private drop
// folder first, then at most 32 paths go to the page as one JSON array.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app {

inline constexpr std::size_t DROP_LIMIT = 32;

// What planning a drop needs of the file system.
class DropFiles {
 public:
  virtual ~DropFiles() = default;
  virtual std::optional<std::string> resolve(const std::string& path) = 0;  // symbolic links resolved
  virtual bool copyable(const std::string& resolved) = 0;  // exists and is not a directory
  virtual std::optional<std::string> make_drop_directory() = 0;
  // Copies without replacing anything; the error's description on failure.
  virtual std::optional<std::string> copy(const std::string& from, const std::string& to) = 0;
  virtual void log(const std::string& line) = 0;
};

// True for a resolved path under the temporary root, under "/private/var/folders/", inside a
// "/TemporaryItems/" folder, or under the document portal's "/run/user/<uid>/doc/".
bool temporary_path(std::string_view resolved, std::string_view temporary_root, unsigned uid);

// One result per input path, in order: the copy's path for a temporary file that was copied,
// else the input path unchanged. One drop folder at most per call, made on first need.
std::vector<std::string> readable_paths(const std::vector<std::string>& paths,
                                        std::string_view temporary_root, unsigned uid,
                                        DropFiles& files);

// Where on the page a drop came down: CSS pixels from the view's top left.
struct DropPoint {
  double x = 0;
  double y = 0;
};

// The script that hands paths to the page, with the point of the drop when known (the page
// sends them to the session there), or nothing for an empty list. A path that is not UTF-8 is
// left out (neither the page nor the service could use it); the rest go, at most 32.
std::optional<std::string> drop_script(const std::vector<std::string>& paths,
                                       std::optional<DropPoint> point = std::nullopt);

// "image-<seconds>.png".
std::string dropped_image_name(std::int64_t unix_seconds);

// The real file system: drop folders are "<cache>/qel-terminal/drops/<UUID>", each level made
// 0700 when missing; copies keep their name and never replace a file.
class RealDropFiles : public DropFiles {
 public:
  explicit RealDropFiles(std::filesystem::path cache_home) : cache_home_(std::move(cache_home)) {}
  std::optional<std::string> resolve(const std::string& path) override;
  bool copyable(const std::string& resolved) override;
  std::optional<std::string> make_drop_directory() override;
  std::optional<std::string> copy(const std::string& from, const std::string& to) override;
  void log(const std::string& line) override;

 private:
  std::filesystem::path cache_home_;
};

// Writes an image's bytes as a new 0600 file; false on any failure.
bool write_private_image(const std::string& path, std::string_view bytes);

}  // namespace qel::app
