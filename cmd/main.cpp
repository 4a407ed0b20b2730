#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"GUI for setting up Orvanta Server!", "ov-setup-gui"};
  CLI11_PARSE(app, argc, argv);
  return 0;
}
