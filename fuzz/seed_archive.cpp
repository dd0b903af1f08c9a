// Writes one archive of our own writer to the path given, as a fuzzing seed.
#include <fstream>

#include "transfer/zip.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  std::string text;
  while (text.size() < 3000) {
    text += "{\"showCursor\": true, \"label\": \"ボタン\"}\n";
  }
  auto archive = transfer::zip::write({{"quillmar.json", text},
                                       {"extensions/pad/data/config.json", "{}"},
                                       {"extensions/pad/install/media/a.bin", std::string("\x00\xff\x10\x80", 4)},
                                       {"empty", ""}});
  std::ofstream(argv[1], std::ios::binary) << archive;
  return 0;
}
