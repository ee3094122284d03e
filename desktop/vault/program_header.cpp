#include "desktop/vault/program_header.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/storage/system_error.h"

namespace qel::desktop::vault {
namespace {

// The kernel reads this much of a file to tell its kind, "#!" line included.
constexpr std::size_t KERNEL_HEADER = 256;
constexpr std::size_t PROGRAM_HEADERS_LIMIT = 4096;
constexpr std::size_t DYNAMIC_ENTRIES_LIMIT = 1 << 16;
constexpr std::size_t NAME_LIMIT = 4096;

const Error UNREADABLE_LIBRARIES = fail("its dynamic section cannot be read");

// Exactly `size` bytes at `offset`, or false.
bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The first byte of [first, last] that is not a space or tab, or null.
const char* next_non_space(const char* first, const char* last) {
  for (; first <= last; ++first) {
    if (!space_or_tab(*first)) return first;
  }
  return nullptr;
}

// The first space, tab or NUL of [first, last], or null.
const char* next_terminator(const char* first, const char* last) {
  for (; first <= last; ++first) {
    if (space_or_tab(*first) || *first == '\0') return first;
  }
  return nullptr;
}

// The interpreter of a "#!" line, taken from the file's first 256 bytes (zeros after a shorter
// file) as the kernel takes it: the line's first word, ending at a space, tab or NUL; a line
// that the 256 bytes cut counts only when its first word ends within them.
Result<std::string> script_interpreter(const char* buffer, std::size_t size) {
  const Error none = fail("its #! line names no interpreter");
  const char* last = buffer + size - 1;
  const char* end = static_cast<const char*>(std::memchr(buffer, '\n', size));
  if (!end) {
    end = next_non_space(buffer + 2, last);
    if (!end || !next_terminator(end, last)) return none;
    end = last;
  }
  while (space_or_tab(end[-1])) --end;
  const char* name = next_non_space(buffer + 2, end);
  if (!name || name == end) return none;
  const char* after = next_terminator(name, end);
  return std::string(name, after && after < end ? after : end);
}

// A NUL-terminated name at `offset`, at most NAME_LIMIT bytes long.
Result<std::string> name_at(int fd, std::uint64_t offset) {
  std::string name(NAME_LIMIT, '\0');
  const ssize_t n = ::pread(fd, name.data(), name.size(), static_cast<off_t>(offset));
  if (n <= 0) return UNREADABLE_LIBRARIES;
  const auto end = name.find('\0');
  if (end == std::string::npos || end >= static_cast<std::size_t>(n)) return UNREADABLE_LIBRARIES;
  name.resize(end);
  return name;
}

void split_folders(const std::string& list, std::vector<std::string>& into) {
  std::size_t start = 0;
  for (;;) {
    const auto colon = list.find(':', start);
    into.push_back(list.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) return;
    start = colon + 1;
  }
}

template <class Ehdr, class Phdr, class Dyn>
Result<ProgramHeader> elf_header(int fd, const Ehdr& file) {
  ProgramHeader header;
  if (file.e_type != ET_EXEC && file.e_type != ET_DYN) return header;
  if (file.e_phentsize != sizeof(Phdr) || file.e_phnum > PROGRAM_HEADERS_LIMIT) {
    return fail("its program headers cannot be read");
  }
  std::vector<Phdr> segments(file.e_phnum);
  if (!read_at(fd, segments.data(), segments.size() * sizeof(Phdr), file.e_phoff)) {
    return fail("its program headers cannot be read");
  }
  const Phdr* dynamic = nullptr;
  for (const auto& segment : segments) {
    if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
    if (segment.p_type != PT_INTERP) continue;
    auto interpreter = name_at(fd, segment.p_offset);
    if (!interpreter) return fail("its ELF interpreter cannot be read");
    header.interpreter = std::move(*interpreter);
  }
  if (!dynamic) return header;
  const std::size_t count =
      std::min<std::size_t>(dynamic->p_filesz / sizeof(Dyn), DYNAMIC_ENTRIES_LIMIT);
  std::vector<Dyn> entries(count);
  if (!read_at(fd, entries.data(), count * sizeof(Dyn), dynamic->p_offset)) {
    return UNREADABLE_LIBRARIES;
  }
  std::optional<std::uint64_t> names_address;
  std::vector<std::uint64_t> folder_lists, needed;
  for (const auto& entry : entries) {
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_STRTAB) names_address = entry.d_un.d_ptr;
    if (entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH) {
      folder_lists.push_back(entry.d_un.d_val);
    }
    if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
  }
  if (folder_lists.empty() && needed.empty()) return header;
  if (!names_address) return UNREADABLE_LIBRARIES;
  // The names' table is given by its address once loaded: its place in the file is that of the
  // loaded segment holding it.
  std::optional<std::uint64_t> names_offset;
  for (const auto& segment : segments) {
    if (segment.p_type == PT_LOAD && segment.p_vaddr <= *names_address &&
        *names_address - segment.p_vaddr < segment.p_filesz) {
      names_offset = segment.p_offset + (*names_address - segment.p_vaddr);
      break;
    }
  }
  if (!names_offset) return UNREADABLE_LIBRARIES;
  for (auto at : folder_lists) {
    auto list = name_at(fd, *names_offset + at);
    if (!list) return list.error();
    split_folders(*list, header.library_folders);
  }
  for (auto at : needed) {
    auto name = name_at(fd, *names_offset + at);
    if (!name) return name.error();
    header.needed.push_back(std::move(*name));
  }
  return header;
}

}  // namespace

Result<ProgramHeader> read_program_header(int fd) {
  char buffer[KERNEL_HEADER] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n < 0) return fail(system_error_text(errno));
  if (n >= 2 && buffer[0] == '#' && buffer[1] == '!') {
    auto interpreter = script_interpreter(buffer, sizeof buffer);
    if (!interpreter) return interpreter.error();
    return ProgramHeader{true, std::move(*interpreter), {}, {}};
  }
  const auto* ident = reinterpret_cast<const unsigned char*>(buffer);
  if (n < EI_NIDENT || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return ProgramHeader{};
  const bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  if (ident[EI_DATA] != (little_endian ? ELFDATA2LSB : ELFDATA2MSB)) return ProgramHeader{};
  if (ident[EI_CLASS] == ELFCLASS64 && static_cast<std::size_t>(n) >= sizeof(Elf64_Ehdr)) {
    Elf64_Ehdr file;
    std::memcpy(&file, buffer, sizeof file);
    return elf_header<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, file);
  }
  if (ident[EI_CLASS] == ELFCLASS32 && static_cast<std::size_t>(n) >= sizeof(Elf32_Ehdr)) {
    Elf32_Ehdr file;
    std::memcpy(&file, buffer, sizeof file);
    return elf_header<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, file);
  }
  return ProgramHeader{};
}

}  // namespace qel::desktop::vault
