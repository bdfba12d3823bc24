// ovpdf: the PDF engine's command line.
#include "tools/ovpdf/subcommand.h"

int main(int argc, char** argv) { return ovpdf::run_command_line(argc, argv); }
