/*
 * Hands the process arguments to Main and exits with its returned status.
 */
#include "kor/emobility/app/program.hpp"

int main(int argc, char** argv) { return kor::emobility::app::Main(argc, argv); }
