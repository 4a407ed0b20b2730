// Process entry of ov-setup-gui: crash reports first, then the command line.

#include "installer/cli.h"
#include "installer/crashreport.h"

int main(int argc, char** argv) {
  installer::installCrashReporter();
  return installer::runCli(argc, argv);
}
