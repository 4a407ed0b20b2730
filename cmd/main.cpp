// Process entry of ov-setup-gui: standard streams and crash reports first, then the command line.

#include "installer/cli.h"
#include "installer/console.h"
#include "installer/crashreport.h"

int main(int argc, char** argv) {
  installer::prepareStandardStreams();
  installer::installCrashReporter();
  return installer::runCli(argc, argv);
}
