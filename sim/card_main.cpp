// The card program: one boot of the card on a board directory, console on standard output.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

int usage() {
  std::fprintf(stderr, "usage: card --board DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string board;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
      board = argv[++i];
    } else {
      return usage();
    }
  }
  if (board.empty()) return usage();

  std::error_code ec;
  const bool fresh = !std::filesystem::exists(board, ec);
  std::filesystem::create_directories(board, ec);
  if (ec) {
    std::fprintf(stderr, "card: cannot create board directory %s: %s\n", board.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("card: booting on board directory %s%s\n", board.c_str(), fresh ? " (new, defaults)" : "");
  return 0;
}
