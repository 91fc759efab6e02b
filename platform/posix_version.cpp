// Reads the version note that the build embeds in our executables.
#include "platform/program.h"
#include "platform/version.h"
#include "platform/version_note.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace platform {
namespace {

template <typename T>
bool ReadAt(std::ifstream& file, std::uint64_t offset, T* out, std::size_t count = 1) {
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(sizeof(T) * count));
  return static_cast<bool>(file);
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
std::uint32_t Align4(std::uint32_t size) { return (size + 3U) & ~3U; }

// Looks through one SHT_NOTE section for our note; empty when absent.
std::string FindVersionNote(const std::vector<char>& notes) {
  std::size_t pos = 0;
  while (pos + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + pos, sizeof header);
    pos += sizeof header;
    std::size_t nameEnd = pos + Align4(header.n_namesz);
    std::size_t descEnd = nameEnd + Align4(header.n_descsz);
    if (descEnd > notes.size()) break;
    std::string name(notes.data() + pos, header.n_namesz);
    // n_namesz counts the name's closing NUL, so the expected name gets one too.
    if (header.n_type == kVersionNoteType && name == std::string(kVersionNoteName) + '\0') {
      return std::string(notes.data() + nameEnd, strnlen(notes.data() + nameEnd, header.n_descsz));
    }
    pos = descEnd;
  }
  return {};
}

std::string ReadVersionNote(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr elf;
  // The section table is read below as one array of Elf64_Shdr, so the file's entry size must
  // match the struct.
  if (!file || !ReadAt(file, 0, &elf) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
      elf.e_ident[EI_CLASS] != ELFCLASS64 || elf.e_shentsize != sizeof(Elf64_Shdr)) {
    return {};
  }
  std::vector<Elf64_Shdr> sections(elf.e_shnum);
  if (sections.empty() || !ReadAt(file, elf.e_shoff, sections.data(), sections.size())) return {};
  for (const auto& section : sections) {
    // The size comes from the file: sections over 1 MiB are passed over before a buffer is
    // allocated for them.
    if (section.sh_type != SHT_NOTE || section.sh_size > (1U << 20)) continue;
    std::vector<char> notes(section.sh_size);
    if (!ReadAt(file, section.sh_offset, notes.data(), notes.size())) continue;
    std::string text = FindVersionNote(notes);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

std::string GetFileVersionText(const std::filesystem::path& file) {
  std::filesystem::path path = file.is_relative() ? ProgramDirectory() / file : file;
  unsigned parts[4] = {};
  char tail = 0;
  std::string note = ReadVersionNote(path);
  if (std::sscanf(note.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &tail) != 4) {
    return "0.0.0.0";
  }
  char text[64];
  // Each part keeps its low 16 bits: 65537 prints as 1.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", parts[0] & 0xFFFFU, parts[1] & 0xFFFFU,
                parts[2] & 0xFFFFU, parts[3] & 0xFFFFU);
  return text;
}

}  // namespace platform
