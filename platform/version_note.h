// The ELF note that carries a program's version "a.b.c.d" on Linux.
// KQ_EMBED_VERSION_NOTE("1.2.3.4") in one source file of a program embeds it;
// GetFileVersionText reads it back from the file.
#pragma once

namespace platform {

inline constexpr char kVersionNoteName[] = "KQV";
inline constexpr unsigned kVersionNoteType = 1;

}  // namespace platform

#ifdef _WIN32
// Windows programs carry their version in a version resource that the build
// compiles in; there is no note to embed.
#define KQ_EMBED_VERSION_NOTE(version)
#else
// An allocated SHT_NOTE section survives stripping and needs no reference.
#define KQ_EMBED_VERSION_NOTE(version)                   \
  asm(".pushsection .note.kqversion,\"a\",@note\n"       \
      ".balign 4\n"                                      \
      ".long 4\n"                                        \
      ".long 2f - 1f\n"                                  \
      ".long 1\n"                                        \
      ".asciz \"KQV\"\n"                                 \
      "1: .asciz \"" version "\"\n"                      \
      "2: .balign 4\n"                                   \
      ".popsection\n")
#endif
