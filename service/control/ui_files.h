// The dashboard's files (page, script, style, icon) as the build compiled
// them into the program from service/control/ui/ (cmake/EmbedFiles.cmake),
// so that an installed program serves them without a file beside it. Any
// thread; nothing fails.
#pragma once

#include <string_view>
#include <vector>

struct EmbeddedFile {
  std::string_view name;   // the bare file name, "app.js"
  std::string_view bytes;  // as the file holds them
};

const std::vector<EmbeddedFile>& EmbeddedUiFiles();
