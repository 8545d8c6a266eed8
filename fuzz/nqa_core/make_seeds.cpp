// Writes a few small archives into the folder given as argument: the seed
// corpus from which the Unzip fuzzer starts (valid structure reaches deeper).
#include <string>

#include "zip_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  using namespace ziptest;
  WriteFile(dir + "/plain.zip", Build({Dir("d/"), File("d/a.txt", "hello"), File("b.bin", "xyz", true)}));
  WriteFile(dir + "/hostile.zip", Build({File("../x", "1"), Symlink("s", "/tmp"), File("s/y", "2")}));
  WriteFile(dir + "/dup.zip", Build({File("a", "1", true), File("./a", "2")}));
  return 0;
}
