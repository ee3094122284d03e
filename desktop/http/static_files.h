#pragma once
// The web client's files from the assets folder, for every path that no route matches. No
// path leaves the folder: ".." segments, their percent-encoded forms and symbolic links that
// lead outside all end in 404.

#include <filesystem>
#include <string_view>

#include "desktop/http/http.h"

namespace qel::desktop {

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path assets);

  // GET and HEAD serve the file (a directory its index.html) with a content type by
  // extension; 404 when there is none; 405 for other methods. HEAD gets the whole body too:
  // the server sends only its length.
  HttpResponse serve(std::string_view method, std::string_view raw_path) const;

 private:
  std::filesystem::path assets_;
};

std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace qel::desktop
