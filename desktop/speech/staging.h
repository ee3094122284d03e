#pragma once
// The private folder that holds one recording while the engine reads it,
// <temporary folder>/qel-speech-XXXXXX, and the removal of such folders that a service killed
// during a transcription left behind.

#include <filesystem>
#include <string_view>

namespace qel::desktop::speech {

// Removed with its files when dropped.
class StagingFolder {
 public:
  StagingFolder() = default;
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // Makes the folder (mode 0700) and writes the recording to recording.wav in it.
  bool create(std::string_view recording);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Removes the staging folders in the temporary folder that belong to this user and were last
// changed longer ago than the engine may run: no transcription of any service can still be
// using them. Anything else of that name (another user's, a link, a file) is left alone. Folders
// too young for that are looked at again, by a thread of their own, once they have passed the
// engine's time limit, and so on while young ones remain.
void remove_stale_staging();

}  // namespace qel::desktop::speech
