/*
 * Finds the ends of grapheme clusters with ICU's character iterator; cutting and counting share
 * that walk.
 */
#include "app/owner/graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace qel::app::owner {
namespace {

// Byte offset after `count` clusters, or the text's size; `counted` gets the clusters passed.
std::size_t cluster_end(std::string_view text, std::size_t count, std::size_t& counted) {
  counted = 0;
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing once `status` holds a failure, so one check after both opens is enough.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> owned_text(utext, &utext_close);
  UBreakIterator* iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> owned_iterator(iterator, &ubrk_close);
  if (U_FAILURE(status)) return text.size();
  ubrk_setUText(iterator, utext, &status);
  if (U_FAILURE(status)) return text.size();
  std::size_t end = 0;
  // Over UTF-8 text the boundaries are byte offsets. For "e", a two-byte combining accent and "x",
  // a count of 1 stops at 3, keeping the accent with its letter.
  for (int32_t boundary = ubrk_next(iterator); boundary != UBRK_DONE && counted < count;
       boundary = ubrk_next(iterator)) {
    end = static_cast<std::size_t>(boundary);
    ++counted;
  }
  return end;
}

}  // namespace

std::string first_graphemes(std::string_view text, std::size_t count) {
  std::size_t counted = 0;
  return std::string(text.substr(0, cluster_end(text, count, counted)));
}

std::size_t grapheme_count(std::string_view text) {
  std::size_t counted = 0;
  // The limit is out of reach, so the walk ends at the text's end.
  cluster_end(text, SIZE_MAX, counted);
  return counted;
}

}  // namespace qel::app::owner
